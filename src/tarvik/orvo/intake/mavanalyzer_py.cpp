// tarvik.orvo.mavanalyzer: the frame reader on a receive buffer.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

#include "bind/module.hpp"
#include "tarvik/orvo/mavlink/mavlink_bind.hpp"
#include "tarvik/orvo/intake/frame_reader_py.hpp"
#include "tarvik/orvo/intake/mavanalyzer.hpp"
#include "tarvik/orvo/intake/mavanalyzer_bind.hpp"

namespace py = pybind11;
using tarvik::orvo::MavAnalyzer;
namespace reader_py = tarvik::orvo::bind;

namespace {

// What a Python MavAnalyzer holds: the reader, plus the Python objects of its buffer and codec, so
// that `_buffer` and `_mav` give the same objects at each access.
struct PyAnalyzer {
  std::shared_ptr<MavAnalyzer> reader;
  py::object buffer;
  py::object mav;
  std::uint64_t gil_takes = 0;  // times run() took the GIL between its waits (signal checks)
};

}  // namespace

namespace tarvik::bind {

// Wraps a reader that already exists, where the Python constructor makes a new one. The reader is
// shared with the caller, so a stop through either side stops both.
py::object analyzer_object(std::shared_ptr<orvo::MavAnalyzer> reader) {
  // Importing the module registers PyAnalyzer with pybind11; without that the cast at the end
  // would throw for an unregistered type.
  py::module_::import("tarvik.orvo.mavanalyzer");
  py::object buffer = py::cast(reader->buffer());
  py::object mav = orvo::mavlink::bind::codec_object(reader->codec());
  // The reader is moved only now, because both Python objects above were taken from it.
  return py::cast(PyAnalyzer{std::move(reader), std::move(buffer), std::move(mav)});
}

}  // namespace tarvik::bind

TARVIK_PY_MODULE(orvo_mavanalyzer, "tarvik.orvo.mavanalyzer", m) {
  m.doc() = "The frame reader: MAVLink version 1 frames cut from a receive buffer and decoded.";
  // The imported modules supply the Python types used here: the codec class is called by the
  // constructor below, and the buffer and event types must be known before objects of theirs are
  // passed in.
  py::module_ mavlink = py::module_::import("tarvik.orvo.mavlink");
  py::module_::import("tarvik.system.buffer");
  py::module_::import("tarvik.system.event");

  py::class_<PyAnalyzer>(m, "MavAnalyzer",
                         "Cuts MAVLink version 1 frames out of a receive buffer and decodes them.")
      .def(py::init([mavlink](py::object buffer) {
             // The argument is converted before a codec is made, so a failed conversion ends the
             // constructor with nothing built.
             auto cpp_buffer = reader_py::buffer_arg(buffer, "MavAnalyzer");
             // The codec is made as a Python object and its shared pointer is given to the reader,
             // so `_mav` is the very codec that decodes: a change made to it from Python acts on
             // the reader.
             py::object mav = mavlink.attr("MAVLink")(py::none());
             auto reader = std::make_shared<MavAnalyzer>(cpp_buffer, mav.cast<std::shared_ptr<tarvik::orvo::mavlink::Codec>>());
             return PyAnalyzer{std::move(reader), buffer, mav};
           }),
           py::arg("buffer"))
      .def_readonly("_buffer", &PyAnalyzer::buffer)
      .def_readonly("_mav", &PyAnalyzer::mav)
      .def_property_readonly("_msg_flag", [](const PyAnalyzer& self) { return self.reader->stopped() ? 0 : 1; })
      .def("get_msg", [](PyAnalyzer& self) -> py::object {
        // An empty result means that the reader gave no message, and it becomes None below.
        auto m = reader_py::next_interruptibly(*self.reader);
        if (m) return tarvik::orvo::mavlink::bind::decoded_message(*m);
        return py::none();
      }, "The next decoded message; blocks until a whole frame is in the buffer. None once stopped.")
      .def("stop_get_msg", [](PyAnalyzer& self) {
        // The GIL is given up for the length of the call, so other Python threads can go on if the
        // stop has to wait for a lock.
        tarvik::bind::GilRelease nogil;
        self.reader->stop_get_msg();
      }, "Stops the reader for good; a get_msg() waiting on the buffer returns None.")
      .def("run", [](PyAnalyzer& self, py::object event) { reader_py::run_interruptibly(*self.reader, event, self.gil_takes); },
           py::arg("event") = py::none(),
           "The telemetry intake on this thread, without the GIL: every message is decoded, handed to its "
           "state processor and its reply signalled on `event`, until stop_get_msg().")
      .def_property("datagrams", [](const PyAnalyzer& self) { return self.reader->datagrams(); },
                    [](PyAnalyzer& self, bool on) { self.reader->set_datagrams(on); },
                    "Whether the buffer is filled a whole datagram at a time (UDP): a head that is not whole "
                    "is then dropped at once, as its rest never comes.")
      .def_property_readonly("counters", [](const PyAnalyzer& self) {
        // gil_takes is counted in the Python object and not in the reader, so the two are joined
        // here into one dict.
        return reader_py::counters_dict(self.reader->counters(), self.gil_takes);
      }, "What the reader has done so far; gil_takes: how often run() took the GIL (only to look for "
         "signals between its waits).");
  // Seconds a head not yet whole may hold a good frame found behind it (not its own text).
  m.attr("MavAnalyzer").attr("FALSE_START_BOUND") =
      std::chrono::duration<double>(tarvik::orvo::FrameReader::kFalseStartBound).count();
  // The same for a good frame inside the head's text or byte fields (a carrier split, or cut short).
  m.attr("MavAnalyzer").attr("CARRIED_FRAME_BOUND") =
      std::chrono::duration<double>(tarvik::orvo::FrameReader::kCarriedFrameBound).count();
}
