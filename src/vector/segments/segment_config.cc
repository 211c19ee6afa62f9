/*
 * Builds segment configurations and their mutable segments: quantization selects an SQ8 segment of
 * fixed capacity, ignoring segment_capacity, otherwise full precision sized by segment_capacity.
 */
#include "vector/segments/segment_config.h"

namespace vesk {

SegmentConfig SegmentConfig::create(size_t dimensions) {
  SegmentConfig config;
  config.dimensions = dimensions;
  return config;
}

HNSWResult<MutableSegment> SegmentConfig::new_mutable_segment() const {
  if (quantization) return MutableSegment::new_quantized(dimensions, params, distance_fn);
  return MutableSegment::with_capacity(dimensions, params, distance_fn, segment_capacity);
}

}  // namespace vesk
