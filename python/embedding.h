// Calling the user's embedding function: texts in, one vector per text out.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace vesk::py {

namespace nb = nanobind;

// Calls `function` once with the list of texts; returns one vector per text.
std::vector<std::vector<float>> call_embedding_fn(nb::handle function,
                                                  const std::vector<std::string>& texts);

}  // namespace vesk::py
