// Conversion of named arguments: each function converts one argument of a native method and, when
// the value has the wrong type, raises the TypeError (or OverflowError) of the conversion with the
// argument's name in front ("argument 'k': ..."), as the interpreter's argument handling does.
// A null handle is an argument that was not given; None counts as not given for the optional ones.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::py {

namespace nb = nanobind;

inline bool absent(nb::handle arg) { return !arg.is_valid() || arg.is_none(); }

// A non-negative integer no larger than `max`.
uint64_t unsigned_argument(const char* name, nb::handle arg, uint64_t max = SIZE_MAX);
std::optional<uint64_t> optional_unsigned(const char* name, nb::handle arg,
                                          uint64_t max = SIZE_MAX);
// Anything that converts to a float, narrowed to 32 bits.
float float32_argument(const char* name, nb::handle arg);
std::optional<float> optional_float32(const char* name, nb::handle arg);
// Exactly True or False.
std::optional<bool> optional_bool(const char* name, nb::handle arg);
std::string str_named(const char* name, nb::handle arg);
std::optional<std::string> optional_str(const char* name, nb::handle arg);
// A sequence of str (a str itself is refused).
std::vector<std::string> str_list_named(const char* name, nb::handle arg);
std::optional<std::vector<std::string>> optional_str_list(const char* name, nb::handle arg);
// A dict (or subclass) or a list (or subclass), returned as the same object.
nb::dict dict_argument(const char* name, nb::handle arg);
std::optional<nb::dict> optional_dict(const char* name, nb::handle arg);
std::optional<nb::list> optional_list(const char* name, nb::handle arg);

}  // namespace vesk::py
