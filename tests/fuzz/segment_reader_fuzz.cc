// Mutation fuzzing of the segment file reader (FrozenSegment::load_mmap), meant to run under
// AddressSanitizer and UndefinedBehaviorSanitizer:
//
//   cmake -S . -B build-asan -DVESKDB_BUILD_PYTHON=OFF -DVESKDB_BUILD_FUZZ=ON \
//         -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer"
//   cmake --build build-asan -j2 --target segment_reader_fuzz
//   build-asan/segment_reader_fuzz [iterations] [seed]
//
// Valid files of several kinds (metrics, SQ8, with and without upper levels, empty, version 1)
// are mutated - bytes flipped or overwritten with boundary values, the file cut or extended -
// and read back. A read must either fail with an error or give a segment, and every segment is
// searched: the node records are used as stored (the reader never scans them), so a search must
// cope with whatever ids and values they hold.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "vector/segments/segment.h"
#include "vector/segments/segment_file.h"
#include "storage/little_endian.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;

constexpr size_t kDimensions = 8;

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(kDimensions);
  for (float& x : v) x = value(rng);
  return v;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a saved segment of `count` nodes.
std::vector<uint8_t> seed_file(const fs::path& dir, size_t count, Metric metric, bool sq8,
                               std::mt19937_64& rng) {
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 16;
  auto segment = sq8 ? MutableSegment::new_quantized(kDimensions, params, metric)
                     : MutableSegment::with_capacity(kDimensions, params, metric, count + 1);
  for (uint32_t i = 0; i < count; ++i) segment->insert_with_slot(random_vector(rng), i).value();
  const auto frozen = FrozenSegment::from_mutable(std::move(*segment));
  const fs::path path = dir / "seed.bin";
  if (!frozen.save(path)) std::abort();
  return read_file(path);
}

// Version 1 of a version-2 file: header without padding, no auxiliary block.
std::vector<uint8_t> as_version_one(const std::vector<uint8_t>& v2) {
  const SegmentHeader header = parse_segment_header(v2).value();
  size_t unpadded = 21 + (v2[20] == 1 ? 4 : 0);
  unpadded += 4 + load_le<uint32_t>(v2, unpadded);  // metric block
  unpadded += 4 + load_le<uint32_t>(v2, unpadded);  // parameter block
  unpadded += 28;
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + static_cast<ptrdiff_t>(unpadded));
  v1[8] = 1;
  const size_t records = header.geometry.len * header.geometry.node_size;
  v1.insert(v1.end(), v2.begin() + static_cast<ptrdiff_t>(header.data_offset),
            v2.begin() + static_cast<ptrdiff_t>(header.data_offset + records));
  return v1;
}

std::vector<uint8_t> mutate(const std::vector<uint8_t>& original, std::mt19937_64& rng) {
  std::vector<uint8_t> bytes = original;
  static const uint32_t kBoundaries[] = {0, 1, 2, 3, 4, 63, 64, 255, 256, 4096, 4097,
                                         65535, 0x7FFFFFFF, 0xFFFFFFFF};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int step = 0; step < steps && !bytes.empty(); ++step) {
    const size_t at = rng() % bytes.size();
    switch (rng() % 6) {
      case 0:
        bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        bytes[at] = static_cast<uint8_t>(rng());
        break;
      case 2: {
        const uint32_t value = kBoundaries[rng() % std::size(kBoundaries)];
        for (size_t k = 0; k < 4 && at + k < bytes.size(); ++k) {
          bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
        }
        break;
      }
      case 3:  // a header field
        bytes[rng() % std::min<size_t>(bytes.size(), 128)] = static_cast<uint8_t>(rng());
        break;
      case 4:
        bytes.resize(at);
        break;
      default:
        bytes.insert(bytes.end(), rng() % 64, static_cast<uint8_t>(rng()));
        break;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const fs::path dir = fs::temp_directory_path() / ("vesk_fuzz_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(seed_file(dir, 0, Metric::L2, false, rng));
  seeds.push_back(seed_file(dir, 1, Metric::L2, false, rng));
  seeds.push_back(seed_file(dir, 40, Metric::L2, false, rng));
  seeds.push_back(seed_file(dir, 60, Metric::Cosine, false, rng));
  seeds.push_back(seed_file(dir, 50, Metric::InnerProduct, false, rng));
  seeds.push_back(seed_file(dir, 300, Metric::L2, true, rng));
  seeds.push_back(as_version_one(seeds[2]));

  const fs::path path = dir / "segment_1.bin";
  long loaded = 0;
  for (long i = 0; i < iterations; ++i) {
    write_file(path, mutate(seeds[rng() % seeds.size()], rng));
    auto segment = FrozenSegment::load_mmap(path);
    if (!segment) continue;
    ++loaded;
    // An empty segment may claim any dimension; searching it needs no query of that length.
    const size_t dimensions = std::min<size_t>(segment->index().storage().dimensions(), 4096);
    for (int q = 0; q < 3; ++q) {
      std::vector<float> query = random_vector(rng);
      query.resize(dimensions, 0.5f);
      (void)segment->search(query, 5, 16);
    }
  }
  std::printf("%ld mutated files: %ld read and searched as segments\n", iterations, loaded);
  fs::remove_all(dir);
  return 0;
}
