// SegmentConfig: how a segment manager makes its segments.
//
// Every segment of one manager - the mutable segment, each one that replaces it at a freeze and
// each merged segment - is built with the same parameters, dimension, metric and storage kind.
// The store builds the configuration with create() and the with_* steps.
#pragma once

#include <cstddef>

#include "common/defaults.h"
#include "distance/metric.h"
#include "vector/hnsw/error.h"
#include "vector/segments/segment.h"
#include "vector/hnsw/types.h"

namespace vesk {

struct SegmentConfig {
  HNSWParams params;
  size_t dimensions = 0;
  // Capacity of full-precision mutable segments; quantized ones always hold
  // MutableSegment::kQuantizedCapacity.
  size_t segment_capacity = kDefaultSegmentCapacity;
  Metric distance_fn = Metric::L2;
  // Whether segments keep SQ8 codes instead of f32 vectors.
  bool quantization = false;

  // Default parameters, L2, full precision, the default capacity.
  static SegmentConfig create(size_t dimensions);
  SegmentConfig with_params(const HNSWParams& value) const {
    return with(&SegmentConfig::params, value);
  }
  SegmentConfig with_distance(Metric value) const {
    return with(&SegmentConfig::distance_fn, value);
  }
  SegmentConfig with_quantization(bool value) const {
    return with(&SegmentConfig::quantization, value);
  }
  SegmentConfig with_capacity(size_t value) const {
    return with(&SegmentConfig::segment_capacity, value);
  }

  // An empty mutable segment of this configuration.
  HNSWResult<MutableSegment> new_mutable_segment() const;

 private:
  template <class T>
  SegmentConfig with(T SegmentConfig::*field, T value) const {
    SegmentConfig config = *this;
    config.*field = value;
    return config;
  }
};

}  // namespace vesk
