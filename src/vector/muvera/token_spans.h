// Token sets as the muvera code reads them: one read-only span per token vector, in order.
// Owned token lists (as parsed from callers) and stored documents (slices of the token
// storage) both become this form without copying the values.
#pragma once

#include <span>
#include <vector>

namespace vesk {

using TokenSpan = std::span<const float>;
using TokenSpans = std::vector<TokenSpan>;

// Views of `tokens`, valid while `tokens` is neither changed nor destroyed.
inline TokenSpans token_spans(const std::vector<std::vector<float>>& tokens) {
  return TokenSpans(tokens.begin(), tokens.end());
}

}  // namespace vesk
