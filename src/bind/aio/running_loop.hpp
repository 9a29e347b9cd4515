// The running asyncio event loop: the library's one way to ask for it (asyncio.get_running_loop,
// fetched once: a module import on every call costs more than the call; a step's nested asks
// answered from the loop it noted), and a future's done().
// Header only: every module of the library uses it. GIL held.
#pragma once

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>

namespace tarvik::bind {

namespace py = pybind11;

namespace detail {
// asyncio.get_running_loop, fetched once and kept for the process.
inline PyObject* get_running_loop() {
  static PyObject* fn = py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  return fn;
}
}  // namespace detail

namespace detail {
// The loop a library step running on this thread was stepped by (null: none), and this module's
// count of forks when it was noted. While that step is on the stack its loop runs here: no other
// loop can run on this thread until that one stops, and it cannot stop under one of its own steps.
struct KnownLoop {
  PyObject* loop = nullptr;
  std::uint64_t forks = 0;
};
inline thread_local KnownLoop t_known_loop;

// Forked children this module's process came out of (counted in the child by the C library's fork
// handler, so a fork by any road counts: os.fork, multiprocessing, a foreign library's fork()): in
// a child asyncio says no loop runs, whatever a step of the parent's noted.
inline std::atomic<std::uint64_t> g_forks{0};
inline void count_fork_in_child() noexcept { g_forks.fetch_add(1, std::memory_order_relaxed); }
inline void count_forks() {
  static const int registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child);
  (void)registered;
}

inline PyObject* known_loop() {
  const KnownLoop& k = t_known_loop;
  return k.loop && k.forks == g_forks.load(std::memory_order_relaxed) ? k.loop : nullptr;
}
}  // namespace detail

// The running loop noted for the steps nested in this scope (GIL held): asking asyncio costs a
// system call (its fork check), so a step that asked once tells the steps it runs. Per module.
class LoopKnown {
 public:
  explicit LoopKnown(py::object loop) : loop_(std::move(loop)), prev_(detail::t_known_loop) {
    detail::count_forks();
    detail::t_known_loop = {loop_.ptr(), detail::g_forks.load(std::memory_order_relaxed)};
  }
  ~LoopKnown() { detail::t_known_loop = prev_; }
  LoopKnown(const LoopKnown&) = delete;
  LoopKnown& operator=(const LoopKnown&) = delete;

 private:
  py::object loop_;
  detail::KnownLoop prev_;
};

// asyncio.get_running_loop(): RuntimeError without one.
inline py::object running_loop() {
  if (PyObject* known = detail::known_loop()) return py::reinterpret_borrow<py::object>(known);
  PyObject* loop = PyObject_CallNoArgs(detail::get_running_loop());
  if (!loop) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(loop);
}

// The running loop, or None without one (asyncio.get_running_loop's RuntimeError taken as None).
inline py::object running_loop_or_none() {
  if (PyObject* known = detail::known_loop()) return py::reinterpret_borrow<py::object>(known);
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
