// Arguments of the link controllers and socket wrappers as Python gives them, checked the
// way those classes refuse them: a bad address, port or time-out is a ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>

#include "bind/waiter_py.hpp"
#include "bind/py_number.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/system/net/wakeable_fd.hpp"

namespace tarvik::bind::link {

namespace py = pybind11;

using bind::int_of;
using bind::number_of;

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
inline std::size_t size_arg(py::handle obj) { return count_of(obj, "negative buffersize in recv"); }

// The bytes of a send: a bytes-like object as it is; a list of byte values converted, after
// the line "<marker> [1, 2, 3]" when a marker is given (ValueError for a value over 255).
inline py::object bytes_to_send(py::object buf, const char* marker = nullptr) {
  if (!PyList_Check(buf.ptr())) return buf;
  if (marker) diag::line(std::string(marker) + " " + py::repr(buf).cast<std::string>());
  PyObject* b = PyBytes_FromObject(buf.ptr());
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(b);
}

using bind::python_waiter;

}  // namespace tarvik::bind::link
