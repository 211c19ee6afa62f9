// DEFAULT_METADATA: the process-wide empty metadata object.
//
// Search paths evaluate filters against it for records that have no metadata, so such a record
// behaves exactly like one whose metadata has none of the named fields. Created once, thread-
// safely, on first use; never modified.
#pragma once

#include "common/json_value.h"

namespace vesk {

const JsonValue& DEFAULT_METADATA();

}  // namespace vesk
