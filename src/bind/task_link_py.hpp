// The task layer seen from the binding layer of a link. A link made in C++ offers its
// orvo::TaskLink to the tasks as the attribute `_task_link` of its Python face:
//
//   .def_property_readonly("_task_link", [](TaskController& t) { return bind::task_link_capsule(&t); })
//
// The tasks then send and wait through it with the GIL released. A link written in Python
// (a test's fake) is used through its `_send_command(command)` (a result of False or -1 means
// not sent) and its signal hub `_event`.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/orvo/tasks/task_link.hpp"

namespace tarvik::bind {

namespace py = pybind11;

inline constexpr const char* kTaskLinkCapsule = "tarvik.orvo.TaskLink";

// The value of `_task_link`; valid while the link lives.
inline py::capsule task_link_capsule(orvo::TaskLink* link) {
  return py::capsule(static_cast<void*>(link), kTaskLinkCapsule);
}

// The TaskLink that `link` offers; nullptr for a link without one (GIL held).
inline orvo::TaskLink* task_link_of(py::handle link) {
  if (!link || link.is_none()) return nullptr;
  static PyObject* name = PyUnicode_InternFromString("_task_link");  // kept for the process
  PyObject* cap = PyObject_GetAttr(link.ptr(), name);
  if (!cap) {
    PyErr_Clear();
    return nullptr;
  }
  auto holder = py::reinterpret_steal<py::object>(cap);
  if (!PyCapsule_IsValid(cap, kTaskLinkCapsule)) return nullptr;
  return static_cast<orvo::TaskLink*>(PyCapsule_GetPointer(cap, kTaskLinkCapsule));
}

// For the link's create_task (GIL held; tarvik.orvo.taskprocessor is imported on first use):
// TaskProcessorFactory.get_task_processor(link, utask, data): a new processor, or None.
py::object get_task_processor(py::handle link, py::handle utask, py::handle data);
// Runs the task of `utask` with `data` against `link` on this thread, as
// get_task_processor(link, utask, data).work() does. The library's own processor class, exactly
// as the module made it (nothing set on it or a base since), is not made: its row runs at once,
// with `awaited` in its awaited form where it can (`started_awaited` then says the result is the
// coroutine). Any other class is made and run as it is; with `awaited` it is refused
// (AwaitedTaskScope::refuse) before anything runs, and so with `on_loop` (a row that ends once
// sent, called on an event loop: program code never runs there). Null when no processor serves `utask`.
py::object run_processor_task(py::handle link, py::handle utask, py::handle data, bool awaited, bool& started_awaited,
                              bool on_loop = false);
// How long to pause between two runs of `processor` when the link repeats it (seconds).
double task_repeat_pause(py::handle processor);

// While alive on a thread, the control server's next command task is started in its awaited
// form (run_processor_task) and its call gives that coroutine instead of the outcome
// (the asyncio face's direct road). Taken by the first task that asks.
class AwaitedTaskScope {
 public:
  AwaitedTaskScope();
  ~AwaitedTaskScope();
  AwaitedTaskScope(const AwaitedTaskScope&) = delete;
  AwaitedTaskScope& operator=(const AwaitedTaskScope&) = delete;
  // True once for the scope: the caller starts its task awaited.
  static bool take();
  // Raises tarvik._call_queue.NotAwaitable: the task would hold the loop's thread; nothing was
  // run, and the caller runs the call on a queue instead. `processor`, when given, is the class
  // found for `utask`: the error carries both (`processor`, `user_task`) for GivenProcessorScope.
  [[noreturn]] static void refuse(py::handle processor = {}, py::handle utask = {});

 private:
  bool outer_;
};

// While alive on a thread, the next task of `utask` run there (run_processor_task) is run by
// `processor`, the class an awaited call found before it was refused, without a second look
// through task_processor_list (whose lookups may run program code). Taken by the first such task.
class GivenProcessorScope {
 public:
  GivenProcessorScope(py::object utask, py::object processor);
  ~GivenProcessorScope();
  GivenProcessorScope(const GivenProcessorScope&) = delete;
  GivenProcessorScope& operator=(const GivenProcessorScope&) = delete;
  // The class given for `utask` on this thread (taken), else null.
  static py::object take(py::handle utask);

 private:
  py::object utask_, processor_;
  GivenProcessorScope* outer_;
};

}  // namespace tarvik::bind
