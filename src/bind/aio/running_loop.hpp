// The running asyncio event loop: the library's one way to ask for it (asyncio.get_running_loop,
// fetched once: a module import on every call costs more than the call), and a future's done().
// Header only: every module of the library uses it. GIL held.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

namespace py = pybind11;

namespace detail {
// asyncio.get_running_loop, fetched once and kept for the process.
inline PyObject* get_running_loop() {
  static PyObject* fn = py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  return fn;
}
}  // namespace detail

// asyncio.get_running_loop(): RuntimeError without one.
inline py::object running_loop() {
  PyObject* loop = PyObject_CallNoArgs(detail::get_running_loop());
  if (!loop) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(loop);
}

// The running loop, or None without one (asyncio.get_running_loop's RuntimeError taken as None).
inline py::object running_loop_or_none() {
  PyObject* loop = PyObject_CallNoArgs(detail::get_running_loop());
  if (loop) return py::reinterpret_steal<py::object>(loop);
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// The address of asyncio.current_task(loop) (null: no task steps on it now), for identity only:
// a dict look-up, no system call (asking for the running loop costs one).
inline const void* current_task_id(const py::handle& loop) {
  static PyObject* fn = py::object(py::module_::import("asyncio").attr("current_task")).release().ptr();
  PyObject* task = PyObject_CallOneArg(fn, loop.ptr());
  if (!task) throw py::error_already_set();
  const void* id = task == Py_None ? nullptr : task;
  Py_DECREF(task);
  return id;
}

// fut.done(), the name interned once.
inline bool future_is_done(const py::handle& fut) {
  static PyObject* done = PyUnicode_InternFromString("done");
  PyObject* d = PyObject_CallMethodNoArgs(fut.ptr(), done);
  if (!d) throw py::error_already_set();
  const int is_done = PyObject_IsTrue(d);
  Py_DECREF(d);
  if (is_done < 0) throw py::error_already_set();
  return is_done != 0;
}

}  // namespace tarvik::bind
