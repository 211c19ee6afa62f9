// TextSearchConfig: how a text index is opened.
#pragma once

#include <cstddef>

#include "common/defaults.h"

namespace vesk {

struct TextSearchConfig {
  size_t writer_buffer_mb = kDefaultTextWriterBufferMb;
};

}  // namespace vesk
