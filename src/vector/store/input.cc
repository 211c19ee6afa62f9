/*
 * Validates write vectors before anything is stored. Lengths are checked against the store's
 * dimension, and NaN or infinite components are rejected. The first failure is returned, with the
 * error text the failing step would have produced.
 */
#include "vector/store/input.h"

#include <cmath>

#include "common/str_cat.h"
#include "vector/hnsw/error_conversion.h"

namespace vesk {

Result<void> check_store_dimension(size_t length, size_t dimensions) {
  if (dimensions == 0) {
    // While the dimension is unknown, any non-empty length passes here.
    if (length == 0) return Fail(ErrorCode::InvalidArgument, "Vector dimension must be greater than 0");
  } else if (length != dimensions) {
    return Fail(ErrorCode::InvalidArgument, str_cat("Vector dimension mismatch: store expects ", dimensions, ", got ", length));
  }
  return {};
}

Result<void> check_finite(std::span<const float> vector, std::string_view context) {
  for (float x : vector) {
    if (!std::isfinite(x)) {
      return std::unexpected(to_error(HNSWError::InvalidVector{}, context));
    }
  }
  return {};
}

Result<void> check_single_vector(std::span<const float> vector, size_t dimensions) {
  if (auto length = check_store_dimension(vector.size(), dimensions); !length) return length;
  return check_finite(vector, "Segment insert failed: ");
}

Result<void> check_batch_inserts(std::span<const StoredItem> inserts, size_t dimensions,
                                 bool indexed) {
  if (inserts.empty()) return {};
  if (!indexed) {
    // Without an index, only the first vector's length is checked against the dimension.
    if (auto length = check_store_dimension(inserts.front().vector.size(), dimensions); !length) {
      return length;
    }
  } else {
    // Every length is checked before any value, so a length error wins over bad values. If item 0
    // holds a NaN and item 3 has the wrong length, the error is "Vector 3 dimension mismatch".
    for (size_t i = 0; i < inserts.size(); ++i) {
      if (inserts[i].vector.size() != dimensions) {
        return Fail(ErrorCode::InvalidArgument, str_cat("Vector ", i, " dimension mismatch: expected ", dimensions, ", got ",
                            inserts[i].vector.size()));
      }
    }
  }
  // The context prefix depends only on `indexed`, so that a refusal reads as the failing build
  // step's own error.
  const std::string_view build = indexed ? "Batch parallel build failed: "
                                         : "Segment parallel build failed: ";
  for (const StoredItem& item : inserts) {
    if (auto finite = check_finite(item.vector, build); !finite) return finite;
  }
  return {};
}

}  // namespace vesk
