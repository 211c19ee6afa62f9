// Error values used below the Python boundary.
//
// Every fallible operation returns Result<T>: either a value or an Error carrying a message.
// An Error may wrap the error that caused it; only the outermost message is shown to callers
// (the Python layer classifies errors by that message). Nothing here throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vesk {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace vesk
