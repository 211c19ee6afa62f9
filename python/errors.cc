#include "errors.h"

namespace vesk::py {

// The exception type callers see is fixed by the message's words, not by the error's code: this
// is the one place where an error's text decides anything.
void raise_store_error(const Error& error) {
  const std::string& message = error.message();
  const bool value_error = message.find("dimension") != std::string::npos ||
                           message.find("not found") != std::string::npos ||
                           message.find("does not exist") != std::string::npos;
  raise_error(value_error ? PyExc_ValueError : PyExc_RuntimeError, message);
}

void warn_of_damage(const std::vector<OpenDamage>& damage) {
  for (const OpenDamage& found : damage) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, found.message().c_str(), 1) != 0) {
      throw nanobind::python_error();
    }
  }
}

}  // namespace vesk::py
