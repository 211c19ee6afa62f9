// Module entry: registers open, VectorDatabase and VectorDatabaseIdIterator, in that order.
#include <nanobind/nanobind.h>

#include "database.h"

NB_MODULE(veskdb, m) {
  m.doc() = "";
  vesk::py::bind_open(m);
  vesk::py::bind_database(m);
  vesk::py::bind_id_iterator(m);
}
