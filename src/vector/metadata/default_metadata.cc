#include "vector/metadata/default_metadata.h"

namespace vesk {

// A function-local static, built on the first call.
const JsonValue& DEFAULT_METADATA() {
  static const JsonValue empty = JsonValue::empty_object();
  return empty;
}

}  // namespace vesk
