// Module entry: registers open, VectorDatabase and VectorDatabaseIdIterator, in that order, then
// the integrity check and the sparse vectors reader of the command line's export.
#include <nanobind/nanobind.h>

#include "database.h"
#include "fork_safety.h"
#include "integrity.h"
#include "sparse_export.h"
#include "interpreter_unlock.h"

NB_MODULE(veskdb, m) {
  m.doc() = "";
  vesk::py::install_fork_handlers();
  vesk::py::park_returning_threads_at_exit();
  // Objects still referenced at exit (by a parked daemon thread, say) are the program's to keep:
  // nothing to warn about.
  nanobind::set_leak_warnings(false);
  vesk::py::bind_open(m);
  vesk::py::bind_database(m);
  vesk::py::bind_id_iterator(m);
  vesk::py::bind_check(m);
  vesk::py::bind_sparse_export(m);
}
