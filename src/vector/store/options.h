// VectorStoreOptions: how a new store is configured. Absent optional fields take the store's
// defaults (those of common/defaults.h, metric L2, rescore equal to quantization).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/defaults.h"
#include "common/error.h"
#include "distance/metric.h"
#include "text/text_search_config.h"

namespace vesk {

class VectorStore;

struct VectorStoreOptions {
  size_t dimensions = 0;  // 0: fixed by the first stored vector
  std::optional<size_t> m;
  std::optional<size_t> ef_construction;
  std::optional<size_t> ef_search;
  bool quantization = false;
  std::optional<Metric> metric;
  std::optional<TextSearchConfig> text_search_config;  // creates a text index with the store
  std::optional<bool> rescore;
  std::optional<float> oversample;
  std::optional<size_t> max_memory_bytes;

  VectorStoreOptions& with_dimensions(size_t d) {
    dimensions = d;
    return *this;
  }
  VectorStoreOptions& with_metric(Metric m) {
    metric = m;
    return *this;
  }

  // An in-memory store configured by these options.
  Result<VectorStore> build() const;
  // A persistent store at `path`: created when neither the path nor its database file exists,
  // otherwise opened with the stored settings.
  Result<VectorStore> open(const std::string& path) const;
};

}  // namespace vesk
