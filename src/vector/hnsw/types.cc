/*
 * Checks HNSW parameters in a fixed order and reports only the first broken rule.
 */
#include "vector/hnsw/types.h"

#include "common/str_cat.h"
#include "vector/hnsw/node_storage/node_layout.h"

namespace vesk {

std::optional<std::string> HNSWParams::validate() const {
  if (m == 0) return "M must be greater than 0";
  if (m > NodeLayout::kMaxM) return str_cat("M must be at most ", NodeLayout::kMaxM);
  if (ef_construction < m) return "ef_construction must be >= M";
  // Written as a negation so that a NaN ml is rejected too.
  if (!(ml > 0.0f)) return "ml must be greater than 0";
  if (max_level == 0) return "max_level must be greater than 0";
  return std::nullopt;
}

}  // namespace vesk
