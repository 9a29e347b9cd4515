// What the Python faces of the frame readers share: the Buffer argument, get_msg() and run()
// waiting in slices with the GIL released (Ctrl-C ends them), and the counters.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "bind/interruptible.hpp"
#include "tarvik/orvo/intake/frame_reader.hpp"
#include "tarvik/system/controllers/buffer.hpp"
#include "tarvik/system/event/event.hpp"

namespace tarvik::orvo::bind {

namespace py = pybind11;

// The C++ buffer of a Python Buffer; TypeError "<reader> needs a Buffer" for anything else.
inline std::shared_ptr<system::Buffer> buffer_arg(py::handle buffer, const char* reader_name) {
  py::object cls = py::module_::import("tarvik.system.buffer").attr("Buffer");
  if (!py::isinstance(buffer, cls)) throw py::type_error(std::string(reader_name) + " needs a Buffer");
  return buffer.cast<std::shared_ptr<system::Buffer>>();
}

// reader.next() until it delivers or the reader is stopped; nullopt only once stopped.
template <class Reader>
auto next_interruptibly(Reader& reader) {
  decltype(reader.next()) got;
  tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point slice_end) {
    got = reader.next(slice_end);
    return got.has_value() || reader.stopped();
  });
  return got;
}

// The intake on the calling thread until the reader is stopped. `gil_takes` counts the times
// the GIL was taken between slices (only to look for signals).
template <class Reader>
void run_interruptibly(Reader& reader, py::object event, std::uint64_t& gil_takes) {
  std::shared_ptr<system::Event> hub;
  if (!event.is_none()) hub = event.cast<std::shared_ptr<system::Event>>();
  bool first = true;
  tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point slice_end) {
    if (!first) ++gil_takes;
    first = false;
    while (reader.step(hub.get(), slice_end)) {
      if (WaitClock::now() >= slice_end) break;
    }
    return reader.stopped();
  });
}

inline py::dict counters_dict(const FrameReader::Counters& c, std::uint64_t gil_takes) {
  py::dict d;
  d["messages"] = c.messages;
  d["skipped_bytes"] = c.skipped_bytes;
  d["false_starts"] = c.false_starts;
  d["decode_errors"] = c.decode_errors;
  d["processing_errors"] = c.processing_errors;
  d["foreign_starts"] = c.foreign_starts;
  d["gil_takes"] = gil_takes;
  return d;
}

}  // namespace tarvik::orvo::bind
