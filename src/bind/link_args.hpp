// Arguments of the link controllers and socket wrappers as Python gives them, checked the
// way those classes refuse them: a bad address, port or time-out is a ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>

#include "bind/interruptible.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/system/wakeable_fd.hpp"

namespace tarvik::bind::link {

namespace py = pybind11;

// An int that fits a long long; nullopt for anything else (bool counts as int, as in Python).
inline std::optional<long long> int_of(py::handle obj) {
  if (!PyLong_Check(obj.ptr())) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return std::nullopt;
  return v;
}

// An int or a float as a number; nullopt for anything else.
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

// Text; the wrapper checks the pattern.
inline std::string ip_arg(py::handle ip) {
  if (!PyUnicode_Check(ip.ptr())) throw ValueError();
  return ip.cast<std::string>();
}

inline int port_arg(py::handle port) {
  auto v = int_of(port);
  if (!v || *v < 1024 || *v > 65535) throw ValueError();
  return static_cast<int>(*v);
}

// None (the peer's port), 0 (any free port) or a port.
inline std::optional<int> local_port_arg(py::handle port) {
  if (port.is_none()) return std::nullopt;
  auto v = int_of(port);
  if (v && *v == 0) return 0;
  return port_arg(port);
}

// None, an int or a float of seconds; the wrapper refuses negative values.
inline Seconds time_arg(py::handle time) {
  if (time.is_none()) return std::nullopt;
  auto v = number_of(time);
  if (!v) throw ValueError();
  return *v;
}

// A count of bytes: any integer that is not negative.
inline std::size_t size_arg(py::handle obj) {
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!i) throw py::error_already_set();
  Py_ssize_t n = PyLong_AsSsize_t(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 0) throw py::value_error("negative buffersize in recv");
  return static_cast<std::size_t>(n);
}

// For a C++ operation called with the GIL released: its blocking waits run through
// bind::wait_interruptibly (which takes the GIL back only to look for Ctrl-C between slices).
inline system::Waiter python_waiter() {
  return [](const system::SliceWait& slice) {
    py::gil_scoped_acquire gil;
    bind::wait_interruptibly(std::nullopt, slice);
  };
}

}  // namespace tarvik::bind::link
