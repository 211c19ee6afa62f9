/*
 * Reads Python objects into float vectors. A NumPy float32 array is read directly from its buffer,
 * and any other object is tried as a sequence whose elements are converted one by one. The
 * extract_ functions try the array path first, fall back to sequences and raise ValueError with
 * their own message when neither works. vector_argument instead reads a non-contiguous array as a
 * sequence. ndarray_type caches numpy.ndarray only after NumPy appears in sys.modules; until then
 * nothing is treated as an array.
 */
#include "buffers.h"

#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"

namespace vesk::py {

// numpy.ndarray, once NumPy has been imported by anyone; an object can only be an array then.
PyTypeObject* ndarray_type() {
  static PyTypeObject* type = nullptr;
  // A null result is not cached, so an import of NumPy after an earlier call is picked up on the
  // next call.
  if (type) return type;
  // Looks in sys.modules without importing; the module may be absent, or the lookup may have
  // failed with an error set, and both cases are cleared here.
  PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
  if (!numpy) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* found = PyObject_GetAttrString(numpy, "ndarray");
  Py_DECREF(numpy);
  if (!found || !PyType_Check(found)) {
    PyErr_Clear();
    // found may be null here, hence the X variant.
    Py_XDECREF(found);
    return nullptr;
  }
  // The reference from GetAttrString is never released, which keeps the cached pointer valid.
  type = reinterpret_cast<PyTypeObject*>(found);  // kept for the life of the process
  return type;
}

std::vector<std::vector<float>> rows_of(const Buffer& buffer) {
  const auto rows = static_cast<size_t>(buffer.view().shape[0]);
  const auto cols = static_cast<size_t>(buffer.view().shape[1]);
  const auto* data = static_cast<const float*>(buffer.view().buf);
  std::vector<std::vector<float>> out(rows);
  // The buffer must be C-contiguous: row r spans elements r*cols to (r+1)*cols, so for shape (3,
  // 4) row 1 is elements 4 through 7.
  for (size_t r = 0; r < rows; ++r) out[r].assign(data + r * cols, data + (r + 1) * cols);
  return out;
}

std::optional<std::vector<std::vector<float>>> read_sequence_of_sequences(nb::handle obj) {
  FastSequence sequence(obj);
  if (!sequence.valid()) return std::nullopt;
  std::vector<std::vector<float>> out;
  out.reserve(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    // Held: converting the row's numbers may change the outer list.
    auto row = read_number_sequence(nb::borrow(sequence[i]));
    // One row that is not a sequence of numbers rejects the whole object; rows of different
    // lengths are returned as given.
    if (!row) return std::nullopt;
    out.push_back(std::move(*row));
  }
  return out;
}

namespace {

std::vector<std::vector<float>> extract_2d(nb::handle obj, const char* shape_message) {
  Buffer buffer;
  // A 2-D array of another dtype, such as float64, fails here and is read as a sequence of rows,
  // each element converted by PyFloat_AsDouble.
  if (buffer.take_float32_array(obj, 2)) {
    // A float32 array that is not C-contiguous, such as a transpose, is refused here rather than
    // read as a sequence.
    if (!buffer.contiguous()) raise_value_error("2D array must be contiguous");
    return rows_of(buffer);
  }
  auto rows = read_sequence_of_sequences(obj);
  if (!rows) raise_value_error(shape_message);
  return std::move(*rows);
}

}  // namespace

std::optional<std::vector<float>> read_number_sequence(nb::handle obj) {
  FastSequence sequence(obj);
  if (!sequence.valid()) return std::nullopt;
  std::vector<float> out;
  out.reserve(sequence.size());
  // The size is read on every step: converting an element runs its __float__, which may resize
  // the caller's list.
  for (size_t i = 0; i < sequence.size(); ++i) {
    PyObject* item = sequence[i];
    double value;
    if (PyFloat_CheckExact(item)) {
      // An exact float is read without a call, so no Python code runs for it.
      value = PyFloat_AS_DOUBLE(item);
    } else {
      nb::object held = nb::borrow(item);  // the list may drop it while it converts
      value = PyFloat_AsDouble(held.ptr());
      if (value == -1.0 && PyErr_Occurred()) {
        // Any element that will not convert, such as a str, makes the whole result nullopt; the
        // error is cleared so that the caller can raise its own message.
        PyErr_Clear();
        return std::nullopt;
      }
    }
    out.push_back(static_cast<float>(value));
  }
  return out;
}

std::vector<float> extract_query_vector(nb::handle obj) {
  Buffer buffer;
  if (buffer.take_float32_array(obj, 1)) {
    if (!buffer.contiguous()) {
      raise_value_error("Invalid numpy array: The given array is not contiguous");
    }
    const auto* data = static_cast<const float*>(buffer.view().buf);
    return std::vector<float>(data, data + buffer.view().shape[0]);
  }
  auto values = read_number_sequence(obj);
  if (!values) raise_value_error("query must be a list of floats or 1D numpy array (dtype=float32)");
  return std::move(*values);
}

std::vector<float> vector_argument(nb::handle obj) {
  Buffer buffer;
  // Unlike extract_query_vector, a non-contiguous float32 array is not refused here; it is read as
  // a sequence of numbers.
  if (buffer.take_float32_array(obj, 1) && buffer.contiguous()) {
    const auto* data = static_cast<const float*>(buffer.view().buf);
    return std::vector<float>(data, data + buffer.view().shape[0]);
  }
  if (auto values = read_number_sequence(obj)) return std::move(*values);
  raise_type_error(str_cat("'", short_type_name(obj.ptr()), "' object is not a sequence of numbers"));
}

std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj) {
  return extract_2d(obj, "multi-vector query must be a 2D numpy array or list of lists");
}

std::vector<std::vector<float>> extract_batch_queries(nb::handle obj) {
  return extract_2d(obj, "queries must be a 2D numpy array or list of lists");
}

}  // namespace vesk::py
