// Numbers as Python gives them, through the host's numeric protocols (bind::number_to_value).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

#include "bind/model/value_cast.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// An integer as the host's numeric protocols give it (int, bool, anything with __index__)
// that fits a long long; nullopt for anything else (floats included).
inline std::optional<long long> int_of(py::handle obj) {
  Value v;
  if (!number_to_value(obj, v, false) || !v.is_int() || v.kind() == Value::Kind::BigInt) return std::nullopt;
  return v.as_int();
}

// A number by what it is, as a double: an integer when __index__ gives one, else a real number by
// __float__ (also when __index__ refuses, as a 0-d float array's does); nullopt for anything else.
inline std::optional<double> number_of(py::handle obj) {
  Value v;
  if (!number_to_value(obj, v, true)) return std::nullopt;
  if (v.kind() == Value::Kind::BigInt) {
    double d = PyLong_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return d;
  }
  return v.as_float();
}

// A count: any integer (by __index__) that is not negative; ValueError(`negative`) otherwise.
inline std::size_t count_of(py::handle obj, const char* negative) {
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!i) throw py::error_already_set();
  Py_ssize_t n = PyLong_AsSsize_t(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 0) throw py::value_error(negative);
  return static_cast<std::size_t>(n);
}

}  // namespace tarvik::bind
