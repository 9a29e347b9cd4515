// The truth of a Python value, as `if v:` takes it.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

// bool(v); an exception raised by __bool__ or __len__ propagates.
inline bool truthy(pybind11::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw pybind11::error_already_set();
  return r != 0;
}

}  // namespace tarvik::bind
