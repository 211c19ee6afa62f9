// Fatal internal errors of the graph layer.
//
// A violated invariant that callers are required to prevent (a node id out of range, a write to
// read-only storage, an overfull neighbour list) is a programming error, not a reportable
// condition: the message goes to standard error and the process aborts.
#pragma once

#include <string_view>

namespace vesk {

[[noreturn]] void fatal_internal_error(std::string_view message);

}  // namespace vesk
