#include "distance/metric.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace vesk {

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

}  // namespace vesk
