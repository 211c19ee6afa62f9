// _sparse_vectors(db): every live record's sparse vector, for the command line's export (the
// public API writes and searches sparse vectors but has no reader of them).
#pragma once

#include <nanobind/nanobind.h>

namespace vesk::py {

void bind_sparse_export(nanobind::module_& m);

}  // namespace vesk::py
