// Numbers as Python gives them, read the host's way without conversions it would refuse.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace tarvik::bind {

namespace py = pybind11;

// An int (bool included, as in Python) that fits a long long; nullopt for anything else.
inline std::optional<long long> int_of(py::handle obj) {
  if (!PyLong_Check(obj.ptr())) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return std::nullopt;
  return v;
}

// An int or a float as a double; nullopt for anything else.
inline std::optional<double> number_of(py::handle obj) {
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  if (PyLong_Check(obj.ptr())) {
    double v = PyLong_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  }
  return std::nullopt;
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
