/*
 * Prints the message to standard error, using a length-bounded format since a string_view need not
 * end in a null, then aborts.
 */
#include "vector/hnsw/internal_error.h"

#include <cstdio>
#include <cstdlib>

namespace vesk {

void fatal_internal_error(std::string_view message) {
  std::fprintf(stderr, "veskdb fatal internal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::abort();
}

}  // namespace vesk
