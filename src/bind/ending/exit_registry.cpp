// The exit steps' phases registered with Python (exit_registry.hpp): the only such registrations
// of the library besides the C runtime's (tarvik/core/exit_steps.cpp).
#include "bind/ending/exit_registry.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>
#include <utility>

namespace py = pybind11;

namespace tarvik::bind {

namespace {

using exit_steps::Phase;

std::atomic<bool> g_after_interpreter{false};

bool runs_python(Phase phase) {
  return phase == Phase::interpreter_exit || phase == Phase::child_finalizers || phase == Phase::child_after_threads;
}

// A multiprocessing child ('fork', 'forkserver') leaves through os._exit after multiprocessing's
// finalizers, never through the interpreter's exit hooks. Its first phase is one finalizer (exit
// priority 100, before multiprocessing's own). multiprocessing empties its finalizers when a
// child starts (an object made while its modules load, before that): its after-fork callbacks
// arm it again. Armed once per process, and at most once among the finalizers: the library's
// line thread may arm it between the emptying and the after-fork callbacks.
struct ChildFinalizer {
  static constexpr int kPriority = 100;
  pid_t armed = 0;
  py::object* ending = nullptr;  // never destroyed: no Python at exit
  py::object* rearm = nullptr;

  void finalize_once(py::module_& util) {
    py::dict registry = util.attr("_finalizer_registry");
    for (auto item : registry)
      if (py::getattr(item.second, "_callback", py::none()).is(*ending)) return;
    util.attr("Finalize")(py::none(), *ending, py::arg("exitpriority") = kPriority);
  }

  void arm() {
    if (armed == ::getpid() || !in_multiprocessing_child()) return;
    // Marked first: another arming may come while the imports below let go of the GIL.
    armed = ::getpid();
    try {
      if (!ending) ending = new py::object(py::cpp_function([] { exit_steps::run(Phase::child_finalizers); }));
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

// A child's second phase, after its non-daemon threads have ended: multiprocessing's bootstrap
// joins them (threading._shutdown) after its finalizers and then flushes the standard streams
// (multiprocessing.util._flush_std_streams, looked up at that call) before the child leaves; the
// phase runs first in that flush, on the child's main thread. Armed once per process (a store
// opened after the finalizers ran is still ended); the flush is wrapped once and a forked
// grandchild that arms it again shares the wrapper. Its steps decide themselves whether the
// child's way out needs them (a 'spawn' child leaves through the interpreter's end too).
struct ChildAfterThreads {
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
            exit_steps::run(Phase::child_after_threads);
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

}  // namespace

void at_exit(exit_steps::Step step, std::function<void()> run) {
  if (!runs_python(exit_steps::row(step).phase)) {
    exit_steps::set(step, std::move(run));
    return;
  }
  exit_steps::set(step, [step, run = std::move(run)] {
    const std::string where = std::string("the library's exit step: ") + exit_steps::row(step).name;
    try {
      run();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(where.c_str());
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      py::error_already_set(/*fetched now*/).discard_as_unraisable(where.c_str());
    }
  });
}

void install_exit_steps() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { exit_steps::run(Phase::interpreter_exit); }));
  g_after_interpreter.store(Py_AtExit([] { exit_steps::run(Phase::interpreter_gone); }) == 0);
}

bool steps_after_interpreter() noexcept { return g_after_interpreter.load(); }

bool in_multiprocessing_child() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("multiprocessing")) return false;
  return !py::module_::import("multiprocessing").attr("parent_process")().is_none();
}

void arm_child_phase(exit_steps::Phase phase) {
  static ChildFinalizer finalizers;
  static ChildAfterThreads after_threads;
  if (phase == Phase::child_finalizers) finalizers.arm();
  if (phase == Phase::child_after_threads) after_threads.arm();
}

}  // namespace tarvik::bind
