// Reading vectors from Python objects: float32 NumPy arrays through the buffer protocol (read in
// place, never through Python floats) and sequences of numbers. Runs with the interpreter lock
// held; failures throw the nanobind exception that becomes the Python one.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vesk::py {

namespace nb = nanobind;

// numpy.ndarray, once NumPy has been imported by anyone; an object can only be an array then.
PyTypeObject* ndarray_type();

// A buffer view released on scope exit.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Takes the buffer of a NumPy array of native float32 elements with `ndim` dimensions.
  bool take_float32_array(nb::handle obj, int ndim) {
    PyTypeObject* type = ndarray_type();
    if (!type || !PyObject_TypeCheck(obj.ptr(), type)) return false;
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return view_.ndim == ndim && view_.itemsize == 4 && is_native_float(view_.format);
  }
  bool contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
  const Py_buffer& view() const { return view_; }

 private:
  static bool is_native_float(const char* format) {
    if (!format) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return std::strcmp(format, "f") == 0;
  }
  Py_buffer view_{};
  bool held_ = false;
};

// The elements of a sequence other than str, held as a list or tuple for the scope's duration;
// not valid() when the object is no such sequence.
class FastSequence {
 public:
  explicit FastSequence(nb::handle obj) {
    if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) return;
    fast_ = nb::steal(PySequence_Fast(obj.ptr(), ""));
    if (!fast_.is_valid()) PyErr_Clear();
  }
  bool valid() const { return fast_.is_valid(); }
  size_t size() const { return static_cast<size_t>(PySequence_Fast_GET_SIZE(fast_.ptr())); }
  PyObject* operator[](size_t i) const {
    return PySequence_Fast_GET_ITEM(fast_.ptr(), static_cast<Py_ssize_t>(i));
  }

 private:
  nb::object fast_;
};

// The rows of a 2-D buffer, in memory order.
std::vector<std::vector<float>> rows_of(const Buffer& buffer);
// A sequence of sequences of numbers, or nullopt when `obj` is not one.
std::optional<std::vector<std::vector<float>>> read_sequence_of_sequences(nb::handle obj);

// A 1-D float32 NumPy array (contiguous, else "Invalid numpy array: ...") or any sequence of
// numbers other than str; else ValueError "query must be a list of floats or 1D numpy array
// (dtype=float32)".
std::vector<float> extract_query_vector(nb::handle obj);
// A contiguous 2-D float32 array (rows in memory order) or a sequence of sequences of numbers.
std::vector<std::vector<float>> extract_multi_vector_query(nb::handle obj);
std::vector<std::vector<float>> extract_batch_queries(nb::handle obj);
// A sequence of numbers, or nullopt when `obj` is not one (the caller chooses the message).
std::optional<std::vector<float>> read_number_sequence(nb::handle obj);
// A vector argument of a write: a contiguous 1-D float32 array is copied directly, anything else
// must be a sequence of numbers, else TypeError.
std::vector<float> vector_argument(nb::handle obj);

}  // namespace vesk::py
