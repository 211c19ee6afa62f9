// Module entry: registers open, VectorDatabase and VectorDatabaseIdIterator, in that order.
#include <nanobind/nanobind.h>

NB_MODULE(veskdb, m) {}
