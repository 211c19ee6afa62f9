// _sparse_vectors(db) -> {id: (indices, values)} for the live records that have a sparse vector,
// indices ascending; an empty dict when sparse vectors are not enabled.
#include "sparse_export.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "database.h"

namespace vesk::py {

void bind_sparse_export(nb::module_& m) {
  m.def(
      "_sparse_vectors",
      [](const VectorDatabase& db) {
        nb::dict out;
        db.read([&](const VectorStore& store) {
          const SparseIndex* sparse = store.sparse_index();
          if (!sparse) return;
          store.records().for_each_live([&](uint32_t slot, const Record& record) {
            const auto vector = sparse->get(slot);
            if (!vector) return;
            const std::vector<uint32_t> indices(vector->indices().begin(), vector->indices().end());
            const std::vector<float> values(vector->values().begin(), vector->values().end());
            out[nb::str(record.id.data(), record.id.size())] = nb::make_tuple(indices, values);
          });
        });
        return out;
      },
      nb::arg("db"));
}

}  // namespace vesk::py
