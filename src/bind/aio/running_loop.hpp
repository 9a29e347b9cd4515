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

// The running loop, or None without one (asyncio.get_running_loop's RuntimeError taken as None).
inline py::object running_loop_or_none() {
  static PyObject* fn = detail::asyncio_function("get_running_loop");
  PyObject* loop = PyObject_CallNoArgs(fn);
  if (loop) return py::reinterpret_steal<py::object>(loop);
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace tarvik::bind
