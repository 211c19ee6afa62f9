// Seeded clustered test data, shared by the graph tests and benchmarks.
//
// The stream is SplitMix64; uniforms are the top 53 bits scaled to [0, 1); normals come from
// Box-Muller with (1 - u1) so the logarithm never sees 0. Cluster centres are standard normal
// vectors; each point is a centre (chosen uniformly) plus normal noise of deviation `spread`.
// Everything is computed in double and rounded to float at the end, so another language can
// reproduce the exact values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::testing {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double normal() {
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  uint64_t state_;
};

struct ClusteredData {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
  std::vector<uint32_t> clusters;  // the cluster of each vector
};

// `count` vectors and `query_count` queries from the same `clusters` clusters.
inline ClusteredData make_clustered_data(size_t count, size_t query_count, size_t dimensions,
                                         size_t clusters, double spread, uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<std::vector<double>> centres(clusters, std::vector<double>(dimensions));
  for (auto& centre : centres) {
    for (double& x : centre) x = rng.normal();
  }
  auto draw = [&](size_t n, std::vector<uint32_t>* membership) {
    std::vector<std::vector<float>> points(n, std::vector<float>(dimensions));
    for (auto& point : points) {
      const auto cluster = static_cast<uint32_t>(rng.next() % clusters);
      if (membership) membership->push_back(cluster);
      const auto& centre = centres[cluster];
      for (size_t i = 0; i < dimensions; ++i) {
        point[i] = static_cast<float>(centre[i] + spread * rng.normal());
      }
    }
    return points;
  };
  ClusteredData data;
  data.vectors = draw(count, &data.clusters);
  data.queries = draw(query_count, nullptr);
  return data;
}

}  // namespace vesk::testing
