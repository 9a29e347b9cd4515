// The host's membership test of an enumeration ("x in Enum"), as current Pythons define it:
// a member of the class, or a value that one of its members carries.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

inline bool enum_contains(pybind11::handle cls, pybind11::handle value) {
  if (pybind11::isinstance(value, cls)) return true;
  pybind11::object values = cls.attr("_value2member_map_");
  int r = PyDict_Contains(values.ptr(), value.ptr());
  if (r < 0) {  // unhashable: not a value of any member
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// Raises the bare ValueError (no message, no args) the records use for a refused kind.
[[noreturn]] inline void raise_bare_value_error() {
  PyErr_SetNone(PyExc_ValueError);
  throw pybind11::error_already_set();
}

}  // namespace tarvik::bind
