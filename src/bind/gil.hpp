// The one way the library lets go of the GIL and takes it back (both extensions; the check in
// scripts/check_gil.sh refuses any other in src/).
//
//   { bind::GilRelease nogil; blocking_work(); }        // a call from Python
//   bind::GilAcquire gil;                                // code that must run Python
//   bind::GilAcquire gil(bind::skip_when_ending);        // a C++ thread that may go without:
//   if (!gil) return;                                    //   nothing of Python once exit began
//
// A thread that comes for the GIL after the interpreter's end began (Py_IsFinalizing) parks for
// good instead of being ended by CPython; the thread that ends the interpreter passes until it
// has finalized. The why and the order: docs/dev/threads-and-gil.md.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pythread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "tarvik/core/forced_unwind.hpp"

namespace tarvik::bind {

// True once the interpreter has begun to shut down (objects may then only be let go of).
// Safe without the GIL.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Whether this thread holds the GIL, at any time. Not PyGILState_Check(): once the interpreter
// has finalized (its thread-state key deleted) that answers true on every thread.
inline bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

namespace gil {

// Ends the calling thread's part in the process: it sleeps until the process ends, with every
// signal blocked (they go to the threads that still run).
[[noreturn]] inline void park() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

// Runs fn() (GIL held), which calls into Python, on a thread that CPython may end at the
// interpreter's end: the thread parks where the unwind leaves fn (it never goes on).
template <class Fn>
decltype(auto) parking_on_exit(Fn&& fn) {
  try {
    return fn();
  } catch (ForcedUnwind&) {
    park();
  }
}

namespace detail {

// One per extension module. Never destroyed: threads may pass it while the process ends.
struct ExitGate {
  std::atomic<unsigned long> finalizer{0};  // the thread that ends the interpreter (main until exit tells)
};

inline ExitGate& exit_gate() {
  static ExitGate* gate = new ExitGate;
  return *gate;
}

// Whether the interpreter's end has begun for this thread (it is not the one that ends it).
inline bool ending() noexcept {
  if (!interpreter_finalizing()) return false;
  const unsigned long finalizer = exit_gate().finalizer.load();
  return finalizer == 0 || PyThread_get_thread_ident() != finalizer;
}

// Whether the interpreter has finalized: its thread states are gone, so no thread can take the
// GIL any more, the one that ended it neither (a new thread state then aborts the process). The
// links' final stop runs then (the exit steps of the interpreter's end).
inline bool interpreter_gone() noexcept {
  if (!interpreter_finalizing()) return false;
  PyInterpreterState* main = PyInterpreterState_Main();
  return main == nullptr || PyInterpreterState_ThreadHead(main) == nullptr;
}

// Runs take() (which takes the GIL) unless the interpreter is ending or gone: then returns
// false, or, when CPython ends the thread inside take(), parks it there.
template <class Take>
bool take_unless_ending(Take&& take) noexcept {
  if (ending() || interpreter_gone()) return false;
  parking_on_exit(take);
  return true;
}

}  // namespace detail

// The thread that runs the atexit hooks is the one that ends the interpreter (a forked child's
// is the thread that forked).
inline void note_finalizer() { detail::exit_gate().finalizer.store(PyThread_get_thread_ident()); }

// Sends CPython's own ending of a thread (pthread_exit from take_gil once finalization has begun)
// to park() instead, as CPython 3.14 does: no forced unwind then runs the destructors of a call
// that let go of the GIL inside Python code without the GIL. True when in force (tarvik's init
// installs it; thread_exit.cpp).
bool hold_threads_ended_at_exit();

// At extension init (GIL held), once: the main thread ends the interpreter unless the exit
// step that runs note_finalizer (the exit gate's, one per extension) tells otherwise.
inline void install_exit_gate() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  namespace py = pybind11;
  py::object ident = py::module_::import("threading").attr("main_thread")().attr("ident");
  detail::exit_gate().finalizer.store(ident.cast<unsigned long>());
}

// Takes the GIL back with the thread state that PyEval_SaveThread gave, or parks the thread
// for good when the interpreter is ending (before_parking() runs first: let go of locks).
template <class BeforeParking>
void take_back(PyThreadState* state, BeforeParking&& before_parking) noexcept {
  if (!detail::take_unless_ending([state] { PyEval_RestoreThread(state); })) {
    before_parking();
    park();
  }
}

}  // namespace gil

// Releases the GIL for its scope (the caller holds it); see the header comment for exit.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    if (state_) gil::take_back(state_, [] {});
  }
  // Takes the GIL back now; before_parking() runs when the thread parks instead.
  template <class BeforeParking>
  void take_back(BeforeParking&& before_parking) noexcept {
    if (state_) gil::take_back(std::exchange(state_, nullptr), std::forward<BeforeParking>(before_parking));
  }

 private:
  PyThreadState* state_;
};

// Python code that may be the user's (a callback, a method a subclass overrides), called by a
// library loop on a thread that holds the GIL. CPython before 3.14 ends such a thread at its
// next GIL hand-over once the interpreter's end has begun, with pthread_exit; the unwind would
// run the library's clean-up (Python calls, reference drops) on a thread without the GIL. So
// the thread parks where the unwind leaves the user's code, as CPython 3.14 parks it, and once
// the interpreter ends no user code starts on a thread but the one that ends it (the thread lets
// go of the GIL and parks). The library's own Python calls on a thread that may be ended (a
// diagnostic line through sys.stdout, anything that may let go of the GIL) go through it too.
// `call` returns a new reference or null with the error set, and keeps nothing with a destructor.
template <class Call>
PyObject* user_code(Call&& call) {
  if (gil::detail::ending()) {
    PyEval_SaveThread();
    gil::park();
  }
  return gil::parking_on_exit(call);  // the GIL goes with CPython's exit of the thread
}

using gil::parking_on_exit;

namespace gil::detail {
// A call's arguments laid out for PyObject_Vectorcall, with the room before the first that
// PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use; `kwnames` names the last arguments.
struct VectorArgs {
  VectorArgs(std::initializer_list<pybind11::handle> args, pybind11::handle kwnames)
      : argv(args.size() + 1, nullptr), names(kwnames.ptr()) {
    std::size_t i = 1;
    for (pybind11::handle a : args) argv[i++] = a.ptr();
    std::size_t keywords = names ? static_cast<std::size_t>(PyTuple_GET_SIZE(names)) : 0;
    nargsf = (args.size() - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  }
  PyObject* call(PyObject* f) { return PyObject_Vectorcall(f, argv.data() + 1, nargsf, names); }

  std::vector<PyObject*> argv;
  PyObject* names;
  std::size_t nargsf = 0;
};

inline pybind11::object result_of(PyObject* r) {
  if (!r) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(r);
}
}  // namespace gil::detail

// fn(*args) through user_code (GIL held); `kwnames` names the last arguments, as for
// PyObject_Vectorcall.
inline pybind11::object call_user(pybind11::handle fn, std::initializer_list<pybind11::handle> args,
                                  pybind11::handle kwnames = {}) {
  gil::detail::VectorArgs a(args, kwnames);
  PyObject* f = fn.ptr();
  return gil::detail::result_of(user_code([&]() -> PyObject* { return a.call(f); }));
}

// self.name(*args) through user_code: the lookup too may run the user's code.
inline pybind11::object call_user_method(pybind11::handle self, const char* name,
                                         std::initializer_list<pybind11::handle> args,
                                         pybind11::handle kwnames = {}) {
  gil::detail::VectorArgs a(args, kwnames);
  PyObject* s = self.ptr();
  return gil::detail::result_of(user_code([&]() -> PyObject* {
    PyObject* method = PyObject_GetAttrString(s, name);
    if (!method) return nullptr;
    PyObject* out = a.call(method);
    Py_DECREF(method);
    return out;
  }));
}

struct SkipWhenEnding {};
inline constexpr SkipWhenEnding skip_when_ending{};

// Holds the GIL for its scope, from any thread (pybind11's acquire, so its thread states are
// shared). The plain form parks the thread when the interpreter is ending; with
// skip_when_ending it holds nothing then (false), and the caller leaves Python alone.
class GilAcquire {
 public:
  GilAcquire() noexcept {
    if (!take()) gil::park();
  }
  explicit GilAcquire(SkipWhenEnding) noexcept { take(); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

  explicit operator bool() const noexcept { return gil_.has_value(); }
  // Keeps this thread's Python state past the scope (pybind11's inc_ref / dec_ref).
  void inc_ref() { gil_->inc_ref(); }
  void dec_ref() { gil_->dec_ref(); }

 private:
  bool take() noexcept {
    if (holds_gil()) {  // held already: no wait for the GIL
      gil_.emplace();
      return true;
    }
    return gil::detail::take_unless_ending([this] { gil_.emplace(); });
  }

  std::optional<pybind11::gil_scoped_acquire> gil_;
};

}  // namespace tarvik::bind
