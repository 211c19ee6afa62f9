#include "errors.h"

namespace vesk::py {

void raise_store_error(const Error& error) {
  const std::string& message = error.message();
  const bool value_error = message.find("dimension") != std::string::npos ||
                           message.find("not found") != std::string::npos ||
                           message.find("does not exist") != std::string::npos;
  raise_error(value_error ? PyExc_ValueError : PyExc_RuntimeError, message);
}

}  // namespace vesk::py
