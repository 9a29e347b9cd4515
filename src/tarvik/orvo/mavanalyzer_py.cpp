// tarvik.orvo.mavanalyzer: the frame reader on a receive buffer.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "tarvik/orvo/mavanalyzer.hpp"
#include "tarvik/orvo/mavlink_bind.hpp"

namespace py = pybind11;
using tarvik::WaitClock;
using tarvik::orvo::MavAnalyzer;

namespace {

// Python's MavAnalyzer: the C++ reader plus the Python objects it was built from, so that _buffer
// and _mav return those very objects.
struct PyAnalyzer {
  std::shared_ptr<MavAnalyzer> reader;
  py::object buffer;
  py::object mav;
  std::uint64_t gil_takes = 0;  // times run() took the GIL between its waits (signal checks)
};

// Waits in slices so that signals can be handled, and builds the Python message only after the
// wait, when the GIL is held again.
py::object get_msg(PyAnalyzer& self) {
  std::optional<tarvik::orvo::mavlink::Message> m;
  tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point slice_end) {
    m = self.reader->next(slice_end);
    // An empty result may just mean that the slice ended, so the wait goes on unless the reader is
    // stopped. A message decoded as the stop arrives is still returned.
    return m.has_value() || self.reader->stopped();
  });
  if (m) return tarvik::orvo::mavlink::bind::decoded_message(*m);
  return py::none();
}

void run(PyAnalyzer& self, py::object event) {
  std::shared_ptr<tarvik::system::Event> hub;
  // With None the hub stays null: messages are still processed, but replies are not signalled. The
  // shared pointer keeps the hub alive for the whole run.
  if (!event.is_none()) hub = event.cast<std::shared_ptr<tarvik::system::Event>>();
  // The first slice is not counted: a run of three slices adds 2 to gil_takes.
  bool first = true;
  tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point slice_end) {
    if (!first) ++self.gil_takes;  // the GIL was taken for a signal check since the last slice
    first = false;
    while (self.reader->step(hub.get(), slice_end)) {
      // Under steady traffic step() could keep returning true, so the clock is checked after each
      // message; otherwise signals would wait indefinitely.
      if (WaitClock::now() >= slice_end) break;
    }
    return self.reader->stopped();
  });
}

}  // namespace

TARVIK_PY_MODULE(orvo_mavanalyzer, "tarvik.orvo.mavanalyzer", m) {
  m.doc() = "The frame reader: MAVLink version 1 frames cut from a receive buffer and decoded.";
  py::module_ mavlink = py::module_::import("tarvik.orvo.mavlink");
  py::object buffer_cls = py::module_::import("tarvik.system.buffer").attr("Buffer");
  // Imported for its effect alone: the Event type must be registered before run() can cast to it.
  py::module_::import("tarvik.system.event");

  py::class_<PyAnalyzer>(m, "MavAnalyzer",
                         "Cuts MAVLink version 1 frames out of a receive buffer and decodes them.")
      .def(py::init([mavlink, buffer_cls](py::object buffer) {
             if (!py::isinstance(buffer, buffer_cls)) throw py::type_error("MavAnalyzer needs a Buffer");
             py::object mav = mavlink.attr("MAVLink")(py::none());
             // The reader shares the codec inside `mav`, so signing state set through _mav applies
             // to what it decodes.
             auto reader = std::make_shared<MavAnalyzer>(buffer.cast<std::shared_ptr<tarvik::system::Buffer>>(),
                                                         mav.cast<std::shared_ptr<tarvik::orvo::mavlink::Codec>>());
             return PyAnalyzer{std::move(reader), buffer, mav};
           }),
           py::arg("buffer"))
      .def_readonly("_buffer", &PyAnalyzer::buffer)
      .def_readonly("_mav", &PyAnalyzer::mav)
      .def_property_readonly("_msg_flag", [](const PyAnalyzer& self) { return self.reader->stopped() ? 0 : 1; })
      .def("get_msg", &get_msg,
           "The next decoded message; blocks until a whole frame is in the buffer. None once stopped.")
      .def("stop_get_msg", [](PyAnalyzer& self) {
        // The GIL is released so that other Python threads can run if the buffer calls have to
        // wait.
        py::gil_scoped_release nogil;
        self.reader->stop_get_msg();
      }, "Stops the reader for good; a get_msg() waiting on the buffer returns None.")
      .def("run", &run, py::arg("event") = py::none(),
           "The telemetry intake on this thread, without the GIL: every message is decoded, handed to its "
           "state processor and its reply signalled on `event`, until stop_get_msg().")
      .def_property_readonly("counters", [](const PyAnalyzer& self) {
        // The counters are loaded one by one, so while the reader runs they need not all belong to
        // the same instant.
        MavAnalyzer::Counters c = self.reader->counters();
        py::dict d;
        d["messages"] = c.messages;
        d["skipped_bytes"] = c.skipped_bytes;
        d["false_starts"] = c.false_starts;
        d["decode_errors"] = c.decode_errors;
        d["processing_errors"] = c.processing_errors;
        d["gil_takes"] = self.gil_takes;
        return d;
      }, "What the reader has done so far; gil_takes: how often run() took the GIL (only to look for "
         "signals between its waits).");
}
