#pragma once
// An ending run among multiprocessing's finalizers of a child process (the child leaves through
// os._exit after them, never through atexit).

#include <pybind11/pybind11.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarvik::bind {

namespace py = pybind11;

// One per ending, a static of its caller. multiprocessing empties its finalizers when a child
// starts (an object made while its modules load, before that): its after-fork callbacks arm the
// ending again. Armed once per process, and at most once among the finalizers: the library's line
// thread may arm it between the emptying and the after-fork callbacks.
struct ChildEnding {
  void (*end)();
  int priority;
  pid_t armed = 0;
  py::object* ending = nullptr;  // never destroyed: no Python at exit
  py::object* rearm = nullptr;

  void finalize_once(py::module_& util) {
    py::dict registry = util.attr("_finalizer_registry");
    for (auto item : registry)
      if (py::getattr(item.second, "_callback", py::none()).is(*ending)) return;
    util.attr("Finalize")(py::none(), *ending, py::arg("exitpriority") = priority);
  }

  // In a multiprocessing child only; a no-op in the main process.
  void arm() {
    if (armed == ::getpid()) return;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("multiprocessing")) return;
    if (py::module_::import("multiprocessing").attr("parent_process")().is_none()) return;
    // Marked first: the line thread may arm it too while the imports below let go of the GIL.
    armed = ::getpid();
    try {
      if (!ending) ending = new py::object(py::cpp_function(end));
      py::module_ util = py::module_::import("multiprocessing.util");
      finalize_once(util);
      if (!rearm)
        rearm = new py::object(py::cpp_function([this](py::object) {
          py::module_ u = py::module_::import("multiprocessing.util");
          finalize_once(u);
        }));
      util.attr("register_after_fork")(*rearm, *rearm);
    } catch (...) {
      armed = 0;
      throw;
    }
  }
};

}  // namespace tarvik::bind
