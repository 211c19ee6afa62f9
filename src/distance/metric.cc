/*
 * Implements Metric's parsing and its per-kind operations. Each operation passes kind_ to
 * with_distance_type together with a generic lambda. The lambda takes an unused Distance argument
 * only so that the type is deduced, then uses that type's static members. The name, the conversion
 * from comparison value to reported value, the score and both distance forms therefore all come
 * from one Distance type per kind.
 */
#include "distance/metric.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "distance/metric_dispatch.h"

namespace vesk {
// Matching ignores case: the text is lowered byte by byte, so "L2" or "Cosine" parse. Each char
// goes through unsigned char before std::tolower. An unknown name fails with InvalidArgument and
// quotes the text as given.
Result<Metric> Metric::parse(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "l2" || lower == "euclidean") return Metric(L2);
  if (lower == "cosine" || lower == "cos") return Metric(Cosine);
  if (lower == "dot" || lower == "ip" || lower == "inner_product") return Metric(InnerProduct);
  return Fail(ErrorCode::InvalidArgument, "Unknown metric: " + std::string(text));
}

std::string_view Metric::name() const {
  return with_distance_type(kind_, []<class Distance>(Distance) { return Distance::kMetricName; });
}

float Metric::comparison_to_actual(float d) const {
  return with_distance_type(kind_, [d]<class Distance>(Distance) { return Distance::reported(d); });
}

double Metric::score(double reported) const {
  return with_distance_type(kind_,
                            [reported]<class Distance>(Distance) { return Distance::score(reported); });
}

float Metric::distance_for_comparison(std::span<const float> a,
                                     std::span<const float> b) const {
  // Equal lengths are a precondition, checked only by assert; the distance uses a's size.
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
