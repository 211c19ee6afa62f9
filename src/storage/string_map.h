// StringMap: a hash map keyed by std::string that is looked up by std::string_view without
// building a temporary string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/string_hash.h"

namespace vesk {

struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return hash_string(key); }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, TransparentStringHash, std::equal_to<>>;

}  // namespace vesk
