// QueryData: what a search is asked with - one vector, or the token vectors of a multi-vector
// query. Both borrow the caller's values for the duration of the search.
#pragma once

#include <span>
#include <variant>

#include "vector/muvera/token_spans.h"

namespace vesk {

using QueryData = std::variant<std::span<const float>, TokenSpans>;

}  // namespace vesk
