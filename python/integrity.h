// _check(path): the read-only integrity check of a persistent database (vector/store/integrity/).
#pragma once

#include <nanobind/nanobind.h>

namespace vesk::py {

void bind_check(nanobind::module_& m);

}  // namespace vesk::py
