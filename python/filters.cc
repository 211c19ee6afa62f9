// parse_filter over Python objects: the filter dictionary is read in its own insertion order, so
// errors and the order of "$and" children follow what the caller wrote.
#include "filters.h"

#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"
#include "json_values.h"
#include "vector/metadata/filter_parser.h"

namespace vesk::py {

namespace {

// A FilterSource over one Python object. A Python exception raised by a conversion is kept in
// `pending` (shared by every node of one parse) and re-raised unchanged once the parse has failed;
// no exception crosses the parser.
class PyFilterSource final : public FilterSource {
 public:
  PyFilterSource(nb::object obj, std::shared_ptr<std::optional<nb::python_error>> pending)
      : obj_(std::move(obj)), pending_(std::move(pending)) {}

  bool is_dict() const override { return PyDict_Check(obj_.ptr()); }
  bool is_list() const override { return PyList_Check(obj_.ptr()); }

  std::unique_ptr<FilterSource> member(std::string_view key) const override {
    PyObject* value = PyDict_GetItemString(obj_.ptr(), std::string(key).c_str());
    if (!value) return nullptr;
    return child(nb::borrow(value));
  }

  Result<void> for_each_entry(const EntryVisitor& visit) const override {
    // A snapshot of the items: visiting may run code that changes the dict.
    nb::object items = nb::steal(PyDict_Items(obj_.ptr()));
    if (!items.is_valid()) return captured();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      auto key = guarded([&] { return str_argument(PyTuple_GET_ITEM(pair, 0)); });
      if (!key) return std::unexpected(key.error());
      if (auto r = visit(*key, *child(nb::borrow(PyTuple_GET_ITEM(pair, 1)))); !r) return r;
    }
    return {};
  }

  Result<void> for_each_element(const ElementVisitor& visit) const override {
    // A copy made through the list's own iteration, which may raise.
    nb::object snapshot = nb::steal(PySequence_List(obj_.ptr()));
    if (!snapshot.is_valid()) return captured();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
      if (auto r = visit(*child(nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i)))); !r) return r;
    }
    return {};
  }

  Result<JsonValue> to_json() const override {
    return guarded([&] { return pyobject_to_json(obj_); });
  }

  Result<std::vector<JsonValue>> to_json_list() const override {
    return guarded([&] {
      if (!PyList_Check(obj_.ptr())) {
        raise_type_error(str_cat("'", short_type_name(obj_.ptr()), "' object is not a list"));
      }
      std::vector<JsonValue> values;
      nb::object snapshot = nb::steal(PySequence_List(obj_.ptr()));
      if (!snapshot.is_valid()) throw nb::python_error();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        values.push_back(pyobject_to_json(PyList_GET_ITEM(snapshot.ptr(), i)));
      }
      return values;
    });
  }

  Result<double> to_double() const override {
    return guarded([&] {
      const double value = PyFloat_AsDouble(obj_.ptr());
      if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
      return value;
    });
  }

  Result<std::string> to_text() const override {
    return guarded([&] { return str_argument(obj_); });
  }

 private:
  std::unique_ptr<FilterSource> child(nb::object obj) const {
    return std::make_unique<PyFilterSource>(std::move(obj), pending_);
  }

  // Runs a conversion that may raise; the Python error becomes the parse's error value.
  template <class Fn>
  auto guarded(Fn&& fn) const -> Result<decltype(fn())> {
    try {
      return fn();
    } catch (nb::python_error& error) {
      pending_->emplace(std::move(error));
      return Fail(ErrorCode::InvalidArgument, "conversion failed");
    }
  }

  // The Python error that a failed C API call left set.
  Result<void> captured() const {
    pending_->emplace();
    return Fail(ErrorCode::InvalidArgument, "conversion failed");
  }

  nb::object obj_;
  std::shared_ptr<std::optional<nb::python_error>> pending_;
};

}  // namespace

MetadataFilter parse_filter(nb::handle filter) {
  auto pending = std::make_shared<std::optional<nb::python_error>>();
  auto parsed = vesk::parse_filter(PyFilterSource(nb::borrow(filter), pending));
  if (parsed) return std::move(*parsed);
  if (*pending) throw std::move(**pending);
  raise_value_error(parsed.error().message());
}

}  // namespace vesk::py
