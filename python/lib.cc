// Module entry: registers open, VectorDatabase and VectorDatabaseIdIterator, in that order.
#include <nanobind/nanobind.h>

#include "database.h"
#include "fork_safety.h"

NB_MODULE(veskdb, m) {
  m.doc() = "";
  vesk::py::install_fork_handlers();
  vesk::py::bind_open(m);
  vesk::py::bind_database(m);
  vesk::py::bind_id_iterator(m);
}
