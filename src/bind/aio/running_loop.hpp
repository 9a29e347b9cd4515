// The running asyncio event loop, asked through asyncio's own functions, fetched once (a module
// import on every call costs more than the call). Header only: velkiron uses it too. GIL held.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

namespace py = pybind11;

namespace detail {
inline PyObject* asyncio_function(const char* name) {
  return py::object(py::module_::import("asyncio").attr(name)).release().ptr();  // kept for the process
}
}  // namespace detail

// asyncio.get_running_loop(): RuntimeError without one.
inline py::object running_loop() {
  static PyObject* fn = detail::asyncio_function("get_running_loop");
  return py::reinterpret_borrow<py::object>(fn)();
}

// asyncio._get_running_loop(): None without one.
inline py::object running_loop_or_none() {
  static PyObject* fn = detail::asyncio_function("_get_running_loop");
  return py::reinterpret_borrow<py::object>(fn)();
}

}  // namespace tarvik::bind
