// Time-outs given from Python: None (no limit), or an integer or real number of seconds.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <optional>

#include "tarvik/core/timeout.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// The time-out `obj` stands for, or nullopt when it is refused: a negative number, NaN, or
// anything that is not None, an integer (__index__) or a real number (__float__). Integers too large for a double
// are no limit.
inline std::optional<Seconds> timeout_from_python(py::handle obj) {
  if (obj.is_none()) return Seconds{};
  if (PyFloat_Check(obj.ptr())) {
    double v = PyFloat_AS_DOUBLE(obj.ptr());
    if (!timeout_valid(v)) return std::nullopt;
    return Seconds{v};
  }
  if (PyLong_Check(obj.ptr()) || PyIndex_Check(obj.ptr())) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!i) {
      PyErr_Clear();
      return std::nullopt;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (overflow > 0) return Seconds{std::numeric_limits<double>::infinity()};
    if (overflow < 0 || v < 0) return std::nullopt;
    return Seconds{static_cast<double>(v)};
  }
  // Other real numbers (numpy floats, fractions) through __float__.
  PyNumberMethods* nb = Py_TYPE(obj.ptr())->tp_as_number;
  if (nb && nb->nb_float && !PyUnicode_Check(obj.ptr())) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!timeout_valid(v)) return std::nullopt;
    return Seconds{v};
  }
  return std::nullopt;
}

inline py::object timeout_to_python(Seconds s) {
  if (!s) return py::none();
  return py::float_(*s);
}

}  // namespace tarvik::bind
