/*
 * Turns each HNSWError variant into its display text. DisplayText has one overload per variant,
 * and std::visit in display() picks the overload for the alternative the variant holds, so a new
 * variant without an overload fails to compile.
 */
#include "vector/hnsw/error.h"

#include <string>

namespace vesk {

namespace {

struct DisplayText {
  std::string operator()(const HNSWError::DimensionMismatch& e) const {
    return "Dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
           std::to_string(e.actual);
  }
  std::string operator()(const HNSWError::VectorNotFound& e) const {
    return "Vector not found: id " + std::to_string(e.id);
  }
  std::string operator()(const HNSWError::NodeNotFound& e) const {
    return "Node not found: id " + std::to_string(e.id);
  }
  std::string operator()(const HNSWError::InvalidLevel& e) const {
    return "Invalid level: " + std::to_string(e.level) + " exceeds max_levels " +
           std::to_string(e.max_levels);
  }
  // EmptyIndex carries no fields, so its text is fixed.
  std::string operator()(const HNSWError::EmptyIndex&) const {
    return "Index is empty (no entry point)";
  }
  std::string operator()(const HNSWError::InvalidSearchParams& e) const {
    // For example, k=0 and ef=10 give "Invalid search parameters: k=0, ef=10. Requirements: k > 0,
    // ef >= k".
    return "Invalid search parameters: k=" + std::to_string(e.k) + ", ef=" + std::to_string(e.ef) +
           ". Requirements: k > 0, ef >= k";
  }
  std::string operator()(const HNSWError::InvalidVector&) const {
    return "Vector contains invalid values (NaN or Infinity)";
  }
  std::string operator()(const HNSWError::InvalidBatchSize& e) const {
    return "Invalid batch size: " + std::to_string(e.count) + ". Must be > 0 and < max_elements";
  }
  // Storage also carries a code, but only its text is shown here; error_code is what reads the
  // code.
  std::string operator()(const HNSWError::Storage& e) const { return "Storage error: " + e.text; }
  std::string operator()(const HNSWError::Serialization& e) const {
    return "Serialization error: " + e.text;
  }
  std::string operator()(const HNSWError::Io& e) const { return "IO error: " + e.text; }
  std::string operator()(const HNSWError::InvalidParams& e) const {
    return "Invalid parameters: " + e.text;
  }
  std::string operator()(const HNSWError::Internal& e) const {
    // The suffix marks Internal as a fault of the program rather than of the input it was given.
    return "Internal error: " + e.text + ". This is a bug, please report it.";
  }
};

}  // namespace

std::string HNSWError::display() const { return std::visit(DisplayText{}, variant_); }

}  // namespace vesk
