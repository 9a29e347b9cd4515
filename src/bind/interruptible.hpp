// Blocking calls reached from Python: the one way to wait (GIL held). The wait runs with the GIL
// released in slices of at most 100 ms, check_signals between them (the program's signal
// handlers and Ctrl-C, the call's cancel, the run's stop); a pending exception is thrown as
// py::error_already_set, so the waiting object must be consistent at every slice end
// (docs/dev/threads-and-gil.md).
//
//   bool done = bind::wait_interruptibly(timeout, [&](WaitClock::time_point slice_end) {
//     return object.wait_until(slice_end);   // true once the wait is over
//   });
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "bind/gil.hpp"
#include "bind/interned_key.hpp"
#include "bind/program_stop.hpp"
#include "tarvik/core/timeout.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// The longest stretch without a look at pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckSlice{100};

// Raises the exception of a signal handler (KeyboardInterrupt for Ctrl-C), if any ran, or one
// that met a line's write on this thread and is kept for the caller (the pending calls: they run
// on the main thread only, as signal handlers do); on any thread, KeyboardInterrupt when Ctrl-C
// came while the wait under way waited (the program's stop, bind/program_stop.hpp).
//
// On a thread that runs a call for an awaiting coroutine (a call queue's), the call's cancel flag
// (set once its await was cancelled) ends the wait the same way, once, with asyncio.CancelledError.
// The flag is kept in the thread's Python state, so that both extensions' waits see it.
inline constexpr const char* kCallCancelKey = "tarvik.call_cancelled";

// The link of the drone whose call this thread runs (the first processor task begun under the
// scope claims it; null: none yet). A task of another drone's link, made inside the call (the
// program's processor commanding another drone), runs apart from the call's cancel.
inline thread_local const void* t_cancel_link = nullptr;

// `value` under `key` in the thread's Python dictionary for the scope's life, the entry it
// covered put back after (GIL held).
class ThreadEntryScope {
 public:
  ThreadEntryScope(const char* key, py::object value) : key_(key) {
    PyObject* d = PyThreadState_GetDict();
    if (!d) throw py::error_already_set();
    dict_ = py::reinterpret_borrow<py::dict>(d);
    if (PyObject* old = PyDict_GetItemString(d, key)) prev_ = py::reinterpret_borrow<py::object>(old);
    dict_[key] = std::move(value);
  }
  ~ThreadEntryScope() {
    if (prev_) PyDict_SetItemString(dict_.ptr(), key_, prev_.ptr());
    else PyDict_DelItemString(dict_.ptr(), key_);
    PyErr_Clear();  // (nothing to report: the entry was ours)
  }
  ThreadEntryScope(const ThreadEntryScope&) = delete;
  ThreadEntryScope& operator=(const ThreadEntryScope&) = delete;

 private:
  const char* key_;
  py::dict dict_;
  py::object prev_;
};

// `flag` as the cancel flag of the call this thread runs, for the scope's life (GIL held); `link`
// its drone's link when known.
class CallCancelScope {
 public:
  explicit CallCancelScope(std::atomic<bool>* flag, const void* link = nullptr)
      : entry_(kCallCancelKey, py::capsule(static_cast<void*>(flag), kCallCancelKey)),
        outer_link_(std::exchange(t_cancel_link, link)) {}
  ~CallCancelScope() { t_cancel_link = outer_link_; }

 private:
  ThreadEntryScope entry_;
  const void* outer_link_;
};

// The cancel flag of the call this thread runs, or null (GIL held).
inline std::atomic<bool>* call_cancel_flag() {
  PyObject* d = PyThreadState_GetDict();
  PyObject* c = d ? PyDict_GetItemString(d, kCallCancelKey) : nullptr;  // borrowed
  return c && PyCapsule_IsValid(c, kCallCancelKey)
             ? static_cast<std::atomic<bool>*>(PyCapsule_GetPointer(c, kCallCancelKey))
             : nullptr;
}

// A processor task of `link` begins on this thread (GIL held): under a call's cancel, the first
// claims the call's link; one of another link runs under a cancel flag of its own, never set (a
// cancel of one drone's call never refuses or ends a command to another drone made inside it).
class TaskCancelScope {
 public:
  explicit TaskCancelScope(const void* link) {
    if (!call_cancel_flag()) return;
    if (!t_cancel_link) t_cancel_link = link;
    else if (t_cancel_link != link) apart_.emplace(&never_, link);
  }

 private:
  std::atomic<bool> never_{false};
  std::optional<CallCancelScope> apart_;
};

inline py::handle cancelled_error() {
  static PyObject* cancelled =
      py::object(py::module_::import("asyncio").attr("CancelledError")).release().ptr();  // kept
  return cancelled;
}
[[noreturn]] inline void raise_call_cancelled() {
  PyErr_SetString(cancelled_error().ptr(), "the awaiting task was cancelled");
  throw py::error_already_set();
}
// Raises asyncio.CancelledError when the awaiting task of the call this thread runs was cancelled
// (consuming the flag): a command not yet sent is then never sent.
inline void refuse_if_call_cancelled() {
  if (std::atomic<bool>* flag = call_cancel_flag(); flag && flag->exchange(false)) raise_call_cancelled();
}

// A group run of the program's functions on threads of their own (a fleet's): once stopped
// (Ctrl-C, a member's failure, a stop), every library call on those threads raises the stop's
// error at once, nothing sent, and every library wait there ends with it, for as long as the
// thread runs the function. A run begun inside another (nested, or on threads a run's function
// started) hears the stop of the one above it. The threads of other runs and the program's other
// threads never see it.
struct RunStop {
  std::atomic<bool> stopped{false};
  std::function<py::object()> error;  // the error to raise (GIL held); set before `stopped`
  std::shared_ptr<RunStop> above;     // the run this one was begun in, if any

  // This run, or the first run above it, that is stopped; null when none is.
  const RunStop* stopped_in_chain() const {
    for (const RunStop* r = this; r; r = r->above.get())
      if (r->stopped.load(std::memory_order_acquire)) return r;
    return nullptr;
  }
};
inline constexpr const char* kRunStopKey = "tarvik.run_stop";

// The thread's run, as its dictionary holds it (borrowed; null when none; the error indicator
// left as it was): the key made once, no string made per look (every facade call looks, twice).
inline PyObject* run_stop_entry() {
  PyObject* d = PyThreadState_GetDict();
  if (!d) return nullptr;
  static PyObject* const key = interned_key(kRunStopKey);
  return PyDict_GetItem(d, key);
}

// The run this thread's function belongs to, or null (GIL held).
inline std::shared_ptr<RunStop> current_run_stop() {
  PyObject* c = run_stop_entry();
  if (!c || !PyCapsule_IsValid(c, kRunStopKey)) return nullptr;
  return *static_cast<std::shared_ptr<RunStop>*>(PyCapsule_GetPointer(c, kRunStopKey));
}

// `stop` as the run this thread's function belongs to, for the scope's life (GIL held).
class RunStopScope {
 public:
  explicit RunStopScope(std::shared_ptr<RunStop> stop)
      : entry_(kRunStopKey, py::capsule(new std::shared_ptr<RunStop>(std::move(stop)), kRunStopKey, +[](PyObject* c) {
          delete static_cast<std::shared_ptr<RunStop>*>(PyCapsule_GetPointer(c, kRunStopKey));
        })) {}

 private:
  ThreadEntryScope entry_;
};

// Raises the stop's error when this thread's run (or one above it) was stopped (GIL held).
inline void refuse_if_run_stopped() {
  PyObject* c = run_stop_entry();
  if (!c || !PyCapsule_IsValid(c, kRunStopKey)) return;
  const RunStop* stop = (*static_cast<std::shared_ptr<RunStop>*>(PyCapsule_GetPointer(c, kRunStopKey)))->stopped_in_chain();
  if (!stop) return;
  py::object error = stop->error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The program's stop count when the outermost wait under way on this thread began (kNoWait: none).
inline constexpr std::uint64_t kNoWait = ~std::uint64_t{0};
inline thread_local std::uint64_t t_wait_began = kNoWait;

// A call or a wait of the library on this thread, from its start to its end (GIL held): a Ctrl-C
// that comes meanwhile ends its next wait (or the one under way), whichever thread it runs on. The
// outermost scope notes the count once: a wait inside a call hears a Ctrl-C that came since the
// call began, between its waits or before its first. Made by every facade method's call, the
// report's write and every wait (wait_interruptibly, StopPoll, the viewer, the video open).
class WaitScope {
 public:
  WaitScope() : mine_(t_wait_began == kNoWait) {
    if (!mine_) return;
    program_stop().watch();
    t_wait_began = program_stop().count();
  }
  ~WaitScope() {
    if (mine_) t_wait_began = kNoWait;
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  bool mine_;
};

// True on the interpreter's main thread, where Python runs the signal handlers (GIL held).
inline bool on_main_thread() {
  static PyObject* main_thread = py::object(py::module_::import("threading").attr("main_thread")).release().ptr();  // kept
  PyObject* thread = PyObject_CallNoArgs(main_thread);
  if (!thread) throw py::error_already_set();  // a signal's handler raised inside the call: its error
  py::object ident = py::reinterpret_steal<py::object>(thread).attr("ident");
  return PyLong_AsUnsignedLong(ident.ptr()) == PyThread_get_thread_ident();
}

// Whether the program's SIGINT handler ends its run on Ctrl-C: Python's default (KeyboardInterrupt)
// or an asyncio.Runner's (it cancels the main task). A handler of the program's own decides for
// itself, and the library's waits on its other threads go on (GIL held).
inline bool program_handler_stops() {
  py::module_ signal = py::module_::import("signal");
  py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
  if (handler.is(signal.attr("default_int_handler"))) return true;
  py::object partial = py::module_::import("functools").attr("partial");
  if (PyObject_IsInstance(handler.ptr(), partial.ptr()) == 1) handler = handler.attr("func");  // asyncio.run's
  py::object owner = py::getattr(handler, "__self__", py::none());
  if (owner.is_none()) return false;
  py::object runner = py::getattr(py::module_::import("asyncio"), "Runner", py::none());
  return !runner.is_none() && PyObject_IsInstance(owner.ptr(), runner.ptr()) == 1;
}

// Raises KeyboardInterrupt, once, when Ctrl-C came since the wait under way on this thread began
// (GIL held). On the main thread the program's handler is the word (it ran just before; what it
// raised went up). A call for an awaiting task hears Ctrl-C as its task's cancel (the runner
// cancels it), never as KeyboardInterrupt on the call's thread.
inline void refuse_if_program_interrupted() {
  if (t_wait_began == kNoWait) return;
  const ProgramStopApi& stop = program_stop();
  stop.watch();
  const std::uint64_t now = stop.count();
  if (now == t_wait_began) return;
  t_wait_began = now;
  if (call_cancel_flag() || on_main_thread() || !program_handler_stops()) return;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// The program's part of the checks: its signal handlers (main thread) and its Ctrl-C (any thread).
inline void check_program() {
  if (Py_MakePendingCalls() != 0) throw py::error_already_set();
  refuse_if_program_interrupted();
}

// The program's signal handlers alone (they run on the main thread; elsewhere nothing): for work
// between waits that must hear Ctrl-C but no cancel or stop (a long value walk, a coroutine's
// last step). Throws the handler's error.
inline void check_handlers() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Every stop a wait hears, outermost first: the program's, the call's cancel, the run's.
inline void check_signals() {
  check_program();
  refuse_if_call_cancelled();
  refuse_if_run_stopped();
}

// The same checks from work that runs with the GIL released and cannot be cut into slices
// (SQLite's busy wait and statements, FFmpeg's waits, the viewer): takes the GIL, runs
// check_signals and keeps the error it raises in `kept` for the caller to raise once the work
// has stopped. True once an error is kept (the work should stop). GIL not held.
inline bool stop_heard(std::optional<py::error_already_set>& kept) {
  if (kept) return true;
  GilAcquire gil;
  try {
    check_signals();
    return false;
  } catch (py::error_already_set& e) {
    kept.emplace(std::move(e));
    return true;
  }
}

// stop_heard for work that asks often (a statement's progress): the GIL is taken at most once
// per half slice.
class StopPoll {
 public:
  StopPoll() = default;
  bool check() {
    if (kept_) return true;
    auto now = WaitClock::now();
    if (now < next_) return false;
    next_ = now + kSignalCheckSlice / 2;
    return stop_heard(kept_);
  }
  std::function<bool()> fn() {
    return [this] { return check(); };
  }
  // GIL held: raises the kept error, if any (the work may have ended anyway).
  void rethrow_if_raised() {
    if (kept_) throw *kept_;
  }
  // GIL held: raises the kept error (KeyboardInterrupt when none was kept).
  [[noreturn]] void rethrow() {
    rethrow_if_raised();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }

 private:
  WaitScope scope_;  // made with the GIL held, with the poll
  std::optional<py::error_already_set> kept_;
  WaitClock::time_point next_{};
};

// Calls try_until(slice_end) with the GIL released until it returns true (the wait is over:
// returns true) or `timeout` has passed since the call (returns false; nullopt: no limit).
// try_until waits at most until slice_end and returns false when that came first.
template <class TryWait>
bool wait_interruptibly(Seconds timeout, TryWait&& try_until) {
  WaitScope scope;
  const std::optional<WaitClock::time_point> deadline = deadline_after(timeout);
  for (;;) {
    auto now = WaitClock::now();
    auto slice_end = now + kSignalCheckSlice;
    if (deadline) slice_end = std::min(slice_end, *deadline);
    bool done;
    {
      GilRelease nogil;  // at interpreter exit the thread parks here
      done = try_until(slice_end);
    }
    if (done) return true;
    check_signals();  // before any return: a stop that came in the last slice is never lost
    if (deadline && WaitClock::now() >= *deadline) return false;
  }
}

// Sleeps `seconds` (nullopt: until interrupted), interruptible like any wait.
inline void sleep_interruptibly(Seconds seconds) {
  wait_interruptibly(seconds, [](WaitClock::time_point until) {
    std::this_thread::sleep_until(until);
    return false;
  });
}

}  // namespace tarvik::bind
