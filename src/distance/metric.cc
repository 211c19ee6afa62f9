#include "distance/metric.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "distance/distance_types.h"

namespace vesk {
namespace {

// Calls `visit` with the graph distance type of the metric.
template <class Visit>
float with_distance_type(Metric::Kind kind, Visit visit) {
  switch (kind) {
    case Metric::Cosine:
      return visit(vesk::Cosine{});
    case Metric::InnerProduct:
      return visit(NegDot{});
    case Metric::L2:
      break;
  }
  return visit(vesk::L2{});
}

}  // namespace

Result<Metric> Metric::parse(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "l2" || lower == "euclidean") return Metric(L2);
  if (lower == "cosine" || lower == "cos") return Metric(Cosine);
  if (lower == "dot" || lower == "ip" || lower == "inner_product") return Metric(InnerProduct);
  return Fail("Unknown metric: " + std::string(text));
}

std::string_view Metric::name() const {
  switch (kind_) {
    case Cosine:
      return "Cosine";
    case InnerProduct:
      return "InnerProduct";
    case L2:
      break;
  }
  return "L2";
}

float Metric::distance_for_comparison(std::span<const float> a,
                                     std::span<const float> b) const {
  assert(a.size() == b.size());
  return with_distance_type(kind_, [&]<class Distance>(Distance) {
    return Distance::distance(a.data(), b.data(), a.size());
  });
}

float Metric::distance_for_comparison_precomputed(std::span<const float> query, float query_norm,
                                                  std::span<const float> v) const {
  assert(query.size() == v.size());
  return with_distance_type(kind_, [&]<class Distance>(Distance) {
    return Distance::distance_precomputed(query.data(), query_norm, v.data(), v.size());
  });
}

}  // namespace vesk
