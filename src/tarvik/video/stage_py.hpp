// What the bindings of the frame stages (display, recording, web) share: the monotonic clock
// in seconds, readings of a stage's injected clock, text of a Python value, and whether frames
// are being delivered on this thread. Call with the GIL held.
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

// The picture a stage takes from a frame: its detections drawn (when asked and it has any), else
// its own image.
inline py::object frame_picture(const py::object& frame, bool detections) {
  return detections && py::len(frame.attr("detections")) > 0 ? frame.attr("draw_detections")() : frame.attr("image");
}

// Marks the thread as a receiver's decode thread while it runs the frame callbacks: a stage
// called there never waits for what may take seconds (a display check); it lets the frame pass.
class DeliveringFrames {
 public:
  DeliveringFrames() : outer_(active_) { active_ = true; }
  ~DeliveringFrames() { active_ = outer_; }
  DeliveringFrames(const DeliveringFrames&) = delete;
  DeliveringFrames& operator=(const DeliveringFrames&) = delete;
  static bool here() noexcept { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool outer_;
};

}  // namespace tarvik::video::bind
