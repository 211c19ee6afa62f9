/*
 * Maps an HNSWError to the store's ErrorCode with CodeOf, which has one overload per variant
 * chosen by std::visit. It then builds an Error from that code and the display text. The
 * storage_error, io_error and serialization_error helpers go the other way, wrapping a store
 * Error's message in whichever variant the caller picks.
 */
#include "vector/hnsw/error_conversion.h"

#include <string>
#include <utility>

namespace vesk {

namespace {

struct CodeOf {
  ErrorCode operator()(const HNSWError::DimensionMismatch&) const {
    return ErrorCode::InvalidArgument;
  }
  ErrorCode operator()(const HNSWError::VectorNotFound&) const { return ErrorCode::NotFound; }
  ErrorCode operator()(const HNSWError::NodeNotFound&) const { return ErrorCode::NotFound; }
  ErrorCode operator()(const HNSWError::InvalidLevel&) const { return ErrorCode::InvalidArgument; }
  // Only a builder that lost its entry point reports it: a fault of the build, not of its input.
  ErrorCode operator()(const HNSWError::EmptyIndex&) const { return ErrorCode::Internal; }
  ErrorCode operator()(const HNSWError::InvalidSearchParams&) const {
    return ErrorCode::InvalidArgument;
  }
  ErrorCode operator()(const HNSWError::InvalidVector&) const {
    return ErrorCode::InvalidArgument;
  }
  ErrorCode operator()(const HNSWError::InvalidBatchSize&) const {
    return ErrorCode::InvalidArgument;
  }
  // Storage is the only variant that passes through a code it carries, so a storage failure keeps
  // the kind it had in the store.
  ErrorCode operator()(const HNSWError::Storage& e) const { return e.code; }
  ErrorCode operator()(const HNSWError::Serialization&) const { return ErrorCode::Corruption; }
  ErrorCode operator()(const HNSWError::Io&) const { return ErrorCode::Io; }
  ErrorCode operator()(const HNSWError::InvalidParams&) const {
    return ErrorCode::InvalidArgument;
  }
  ErrorCode operator()(const HNSWError::Internal&) const { return ErrorCode::Internal; }
};

}  // namespace

ErrorCode error_code(const HNSWError& error) { return std::visit(CodeOf{}, error.variant()); }

Error to_error(const HNSWError& error, std::string_view context) {
  // For example, VectorNotFound{7} with the context "load: " becomes Error(NotFound, "load: Vector
  // not found: id 7").
  return Error(error_code(error), std::string(context) + error.display());
}

HNSWError storage_error(const Error& error, std::string_view context) {
  // The context goes before the message and the original code is kept, so a later to_error call
  // gives back the same code.
  return HNSWError::Storage{std::string(context) + error.message(), error.code()};
}
HNSWError storage_error(std::string text) { return HNSWError::Storage{std::move(text)}; }
HNSWError io_error(const Error& error) { return HNSWError::Io{error.message()}; }
HNSWError serialization_error(const Error& error) {
  return HNSWError::Serialization{error.message()};
}

}  // namespace vesk
