// TextSearchConfig: how a text index is opened.
#pragma once

#include <cstddef>

namespace vesk {

// The writer's memory budget when nothing configures it, in units of 1,000,000 bytes.
inline constexpr size_t kDefaultTextWriterBufferMb = 50;

struct TextSearchConfig {
  size_t writer_buffer_mb = kDefaultTextWriterBufferMb;
};

}  // namespace vesk
