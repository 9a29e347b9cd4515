#pragma once
// An ending run among multiprocessing's finalizers of a child process (the child leaves through
// os._exit after them, never through atexit).

#include <pybind11/pybind11.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarvik::bind {

namespace py = pybind11;

// Whether this process is a multiprocessing child (multiprocessing already imported).
inline bool in_multiprocessing_child() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("multiprocessing")) return false;
  return !py::module_::import("multiprocessing").attr("parent_process")().is_none();
}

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
    if (armed == ::getpid() || !in_multiprocessing_child()) return;
    // Marked first: another arming may come while the imports below let go of the GIL.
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

namespace tarvik::bind {

// An ending run in a multiprocessing child after the child's non-daemon threads have ended:
// multiprocessing's bootstrap joins them (threading._shutdown) after its finalizers and then
// flushes the standard streams (multiprocessing.util._flush_std_streams, looked up at that call)
// before the child leaves; `end` runs first in that flush, on the child's main thread. Armed once
// per process (a store opened after the finalizers ran is still ended); the flush is wrapped once
// and a forked grandchild that arms it again shares the wrapper. `end` decides itself whether the
// child's way out needs it (a 'spawn' child leaves through the interpreter's end too).
struct ChildEndingAfterThreads {
  void (*end)();
  pid_t armed = 0;
  py::object* wrapper = nullptr;  // never destroyed: no Python at exit

  void arm() {
    if (armed == ::getpid() || !in_multiprocessing_child()) return;
    armed = ::getpid();
    try {
      py::module_ util = py::module_::import("multiprocessing.util");
      if (!wrapper) {
        auto* flush = new py::object(util.attr("_flush_std_streams"));
        wrapper = new py::object(py::cpp_function([this, flush] {
          if (armed == ::getpid()) {
            armed = 0;
            try {
              end();
            } catch (py::error_already_set& e) {
              e.discard_as_unraisable("a child process's ending");
            }
          }
          (*flush)();
        }));
      }
      if (!py::getattr(util, "_flush_std_streams", py::none()).is(*wrapper)) util.attr("_flush_std_streams") = *wrapper;
    } catch (...) {
      armed = 0;
      throw;
    }
  }
};

}  // namespace tarvik::bind
