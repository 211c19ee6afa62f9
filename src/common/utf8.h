// UTF-8 validation for text read from untrusted bytes (files, log entries).
#pragma once

#include <cstdint>
#include <span>

namespace vesk {

// True when `text` is well-formed UTF-8: shortest encodings only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> text);

}  // namespace vesk
