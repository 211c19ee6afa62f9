// Error values used below the Python boundary.
//
// Every fallible operation returns Result<T>: either a value or an Error carrying a code and a
// message. Code that decides on an error looks at its code, never at its text; the message is
// what callers are shown (the Python layer maps errors to exceptions by it, in one place). An
// Error may wrap the error that caused it; only the outermost message is shown. Nothing here
// throws.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vesk {

enum class ErrorCode : uint8_t {
  InvalidArgument,  // the caller's input is refused
  NotFound,         // a named record, file or item does not exist
  Corruption,       // stored bytes break their format
  Io,               // the operating system refused a file operation
  Busy,             // someone else holds a lock
  Internal,         // anything else: a failed step of the system's own work
};

class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : code_(cause.code()),
        message_(std::move(message)),
        cause_(std::make_shared<Error>(std::move(cause))) {}

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  ErrorCode code_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

}  // namespace vesk
