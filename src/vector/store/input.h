// Checks of the vectors of a write, made before the write changes anything.
//
// Every stored vector must be one the index accepts: a record whose vector the index refuses is
// found by no graph search, and every later rebuild of the index fails on it, so one bad write
// would leave the store unsearchable. A write therefore refuses such a vector (empty, wrong
// length, NaN or infinite components) up front, with the text the store's length check or the
// index gives for that refusal, wrapped as the failing step of that write would wrap it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"
#include "vector/store/vector_store.h"

namespace vesk {

// The length check of a store: a known dimension must be matched ("Vector dimension mismatch:
// store expects {dimensions}, got {length}"); while it is unknown (0) any non-empty length will
// fix it, and an empty vector is refused ("Vector dimension must be greater than 0").
Result<void> check_store_dimension(size_t length, size_t dimensions);

// NaN or infinite components, refused as the index refuses them: `context` followed by the
// index's own text.
Result<void> check_finite(std::span<const float> vector, std::string_view context);

// The vector of a single insert or replacement: the store's length check, then the values as the
// mutable segment's insert would refuse them.
Result<void> check_single_vector(std::span<const float> vector, size_t dimensions);

// The new identifiers of a batch, all before any of them is stored: without an index the first
// vector fixes or matches the dimension and the first bulk build would refuse bad values; with
// one every length is checked ("Vector {position} dimension mismatch: expected {dimensions}, got
// {length}", the position counted within the inserts) before the values, which the batch's own
// bulk build would refuse.
Result<void> check_batch_inserts(std::span<const StoredItem> inserts, size_t dimensions,
                                 bool indexed);

}  // namespace vesk
