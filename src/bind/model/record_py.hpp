// Python faces of the Command and State records. They keep the caller's own objects (the
// data dictionary by identity); conversion to the C++ records happens here, at the boundary.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/model/value_cast.hpp"
#include "tarvik/system/link/command.hpp"
#include "tarvik/system/link/state.hpp"

namespace tarvik::bind {

namespace py = pybind11;

struct PyCommand {
  py::object command;
  py::object data;
};

struct PyState {
  py::object state;
  py::object data;
  double time = 0;
};

// A member of a closed vocabulary, or the bare number that stood for it, as its number.
inline int member_number(py::handle member) {
  if (PyLong_Check(member.ptr())) return member.cast<int>();
  return member.attr("value").cast<int>();
}

// The Python face of a C++ reply: its member, a new dictionary built from its data, its
// time. tarvik.system.state must have been imported (it registers SysState and State).
inline PyState from_cpp(const system::State& s) {
  return PyState{py::cast(s.state), from_value(s.data), s.time};
}

}  // namespace tarvik::bind
