// What the bindings of the frame stages (display, recording, web) share: the monotonic clock
// in seconds, readings of a stage's injected clock, and text of a Python value. Call with the
// GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

namespace tarvik::video::bind {

namespace py = pybind11;

inline double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A clock reading: the injected clock (tests: a callable giving seconds) when one is set, the
// monotonic clock otherwise.
inline double read_clock(const py::object& clock) {
  return clock.is_none() ? monotonic_now() : py::float_(clock()).cast<double>();
}

// str(v).
inline std::string text_of(const py::handle& v) { return py::str(v).cast<std::string>(); }

}  // namespace tarvik::video::bind
