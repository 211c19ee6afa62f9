#include "compression/sq8_dot.h"

#include "compression/sq8_dot_variants.h"

namespace vesk {
namespace {

uint32_t resolve_sq8_dot(const uint8_t* a, const uint8_t* b, size_t n) {
  const SQ8DotKernel kernel = selected_sq8_dot_variant().dot;
  sq8_dispatch::dot.store(kernel, std::memory_order_relaxed);
  return kernel(a, b, n);
}

}  // namespace

namespace sq8_dispatch {
// Constant-initialised, so it is valid before any dynamic initialisation runs.
constinit std::atomic<SQ8DotKernel> dot{resolve_sq8_dot};
}  // namespace sq8_dispatch

}  // namespace vesk
