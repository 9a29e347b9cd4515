// Ctrl-C for database calls that run on the calling thread (SQLite) with the GIL released: the
// shared wait of bind/interruptible.hpp turned inside out. The call asks check() between
// slices of its own waits (the lock wait) and now and then while a statement runs; check()
// takes the GIL at most once per signal-check slice to run the pending signal handlers, and
// keeps the exception one of them raises for rethrow() once the call has stopped.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <optional>

#include "bind/interruptible.hpp"

namespace tarvik::logging::py_store {

namespace py = pybind11;

class SignalStop {
 public:
  // True once a signal handler has raised (the work should stop).
  bool check() {
    if (raised_) return true;
    auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + tarvik::bind::kSignalCheckSlice / 2;
    tarvik::bind::GilAcquire gil;
    if (PyErr_CheckSignals() != 0) raised_.emplace();  // fetches the exception
    return raised_.has_value();
  }
  std::function<bool()> fn() {
    return [this] { return check(); };
  }
  // GIL held: raises what a handler raised, if one did (the work may have ended anyway).
  void rethrow_if_raised() {
    if (raised_) throw *raised_;
  }
  // GIL held: raises what the handler raised (KeyboardInterrupt for Ctrl-C).
  [[noreturn]] void rethrow() {
    if (raised_) throw *raised_;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }

 private:
  std::optional<py::error_already_set> raised_;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace tarvik::logging::py_store
