// The one place where a Metric becomes its distance type: `body` is invoked with an L2, Cosine
// or NegDot value and instantiated for each, so everything beneath it runs without metric
// branches, and code that needs something per metric asks the distance type for it.
#pragma once

#include "distance/distance_types.h"
#include "distance/metric.h"

namespace vesk {

template <class Body>
decltype(auto) with_distance_type(Metric metric, Body&& body) {
  switch (metric) {
    case Metric::Cosine:
      return body(Cosine{});
    case Metric::InnerProduct:
      return body(NegDot{});
    case Metric::L2:
      break;
  }
  return body(L2{});
}

}  // namespace vesk
