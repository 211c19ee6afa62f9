// Result and record dictionaries: what searches and reads return to Python.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "distance/metric.h"
#include "vector/store/search_result.h"
#include "vector/store/vector_store.h"

namespace vesk::py {

namespace nb = nanobind;

nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric);
// The record dictionary {"id", "vector", "metadata"} of get, items and iteration.
nb::dict record_to_py(const StoredItem& item);

}  // namespace vesk::py
