// tarvik.orvo.msganalyzer: the frame reader for a stream of MAVLink and UWB frames.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

#include "bind/module.hpp"
#include "tarvik/orvo/mavlink/mavlink_bind.hpp"
#include "tarvik/orvo/intake/frame_reader_py.hpp"
#include "tarvik/orvo/intake/msganalyzer.hpp"
#include "tarvik/orvo/intake/uwb_bind.hpp"

namespace py = pybind11;
using tarvik::orvo::MsgAnalyzer;
namespace reader_py = tarvik::orvo::bind;

namespace {

// What a Python MsgAnalyzer holds: the reader and the Python objects behind its read-only
// attributes, kept here so that each access gives the same object.
struct PyMsgAnalyzer {
  std::shared_ptr<MsgAnalyzer> reader;
  py::object buffer;
  py::object uwb;
  py::object mav;
  py::object mav_file;
  // Handed to run_interruptibly() by reference and shown in `counters`; it belongs to this object
  // and not to the reader.
  std::uint64_t gil_takes = 0;
};

// Picks the Python form by the pointer that is set. The UWB frame is tested first, and without one
// the message is dereferenced, so a Received must carry one of the two.
py::object received_object(const MsgAnalyzer::Received& r) {
  if (r.uwb) return tarvik::orvo::uwb::bind::frame_object(*r.uwb);
  return tarvik::orvo::mavlink::bind::decoded_message(*r.message);
}

}  // namespace

TARVIK_PY_MODULE(orvo_msganalyzer, "tarvik.orvo.msganalyzer", m) {
  m.doc() = "The frame reader for a stream of MAVLink frames and UWB positioning frames.";
  py::module_ config = py::module_::import("tarvik.orvo.config");
  py::module_ mavlink = py::module_::import("tarvik.orvo.mavlink");
  py::module_ uwb = py::module_::import("tarvik.orvo.uwb");
  // The three modules are also set as attributes, so Python code can reach them through this
  // module under these names.
  m.attr("config") = config;
  m.attr("mavlink") = mavlink;
  m.attr("uwb") = uwb;
  // Imported for their types only, which pybind11 must know before a buffer or an event is passed
  // in.
  py::module_::import("tarvik.system.buffer");
  py::module_::import("tarvik.system.event");

  py::class_<PyMsgAnalyzer>(m, "MsgAnalyzer",
                            "Cuts MAVLink frames of this host's system and UWB positioning frames out of a receive "
                            "buffer and decodes them.")
      .def(py::init([config, mavlink, uwb](py::object buffer) {
             // Converted first, so a failed conversion ends the constructor before either codec is
             // made.
             auto cpp_buffer = reader_py::buffer_arg(buffer, "MsgAnalyzer");
             py::object codec = mavlink.attr("MAVLink");
             // The ids are read from the config module when the object is made and become the
             // codecs' own ids. Which frames are accepted is decided apart from this, by the
             // reader's comparison with the runtime values for each frame.
             py::object system = config.attr("mavlink_system_id");
             py::object mav = codec(py::none(), system, config.attr("mavlink_component_id"));
             py::object mav_file = codec(py::none(), system, config.attr("mavlink_component_file_id"));
             using tarvik::orvo::mavlink::Codec;
             // The reader shares both codecs with the Python objects, so a change through `_mav`
             // or `_mav_file` acts on the codec that decodes. As neither pointer is left out, the
             // reader makes no codecs of its own.
             auto reader = std::make_shared<MsgAnalyzer>(cpp_buffer, mav.cast<std::shared_ptr<Codec>>(),
                                                         mav_file.cast<std::shared_ptr<Codec>>());
             // The Uwb object is only kept for `_uwb`; the reader is made without it. `reader` is
             // moved in, while the Python objects are copied, which adds a reference to each.
             return PyMsgAnalyzer{std::move(reader), buffer, uwb.attr("Uwb")(), mav, mav_file};
           }),
           py::arg("buffer"))
      .def_readonly("_buffer", &PyMsgAnalyzer::buffer)
      .def_readonly("_uwb", &PyMsgAnalyzer::uwb)
      .def_readonly("_mav", &PyMsgAnalyzer::mav)
      .def_readonly("_mav_file", &PyMsgAnalyzer::mav_file)
      .def_property_readonly("_msg_flag", [](const PyMsgAnalyzer& self) { return self.reader->stopped() ? 0 : 1; })
      .def("get_msg", [](PyMsgAnalyzer& self) -> py::object {
        // An empty result means that no frame was given, and it becomes None below.
        auto r = reader_py::next_interruptibly(*self.reader);
        if (r) return received_object(*r);
        return py::none();
      }, "The next message: a MAVLink message of this host's system, or a UWB frame; blocks until one is "
         "complete in the buffer. None once stopped.")
      .def("stop_get_msg", [](PyMsgAnalyzer& self) {
        // The GIL is given up during the stop, so other Python threads can go on if the call has
        // to wait for a lock.
        tarvik::bind::GilRelease nogil;
        self.reader->stop_get_msg();
      }, "Stops the reader for good; a get_msg() waiting on the buffer returns None.")
      .def("run", [](PyMsgAnalyzer& self, py::object event) {
        reader_py::run_interruptibly(*self.reader, event, self.gil_takes);
      }, py::arg("event") = py::none(),
         "The intake on this thread, without the GIL: every MAVLink message goes to its state processor and its "
         "reply is signalled on `event`; UWB frames are read and passed over. Until stop_get_msg().")
      .def_property("print_heads", [](const PyMsgAnalyzer& self) { return self.reader->print_heads(); },
                    [](PyMsgAnalyzer& self, bool on) { self.reader->set_print_heads(on); },
                    "Whether every look at the buffer prints the head it sees (on by default).")
      .def_property_readonly("counters", [](const PyMsgAnalyzer& self) {
        // Joins the reader's own counters with the GIL count held in this object.
        return reader_py::counters_dict(self.reader->counters(), self.gil_takes);
      }, "What the reader has done so far; foreign_starts: start bytes of other senders' frames passed over.");
  // Seconds a head not yet whole may hold a good frame found behind it (not its own text).
  m.attr("MsgAnalyzer").attr("FALSE_START_BOUND") =
      std::chrono::duration<double>(tarvik::orvo::FrameReader::kFalseStartBound).count();
  // The same for a good frame inside the head's text or byte fields (a carrier split, or cut short).
  m.attr("MsgAnalyzer").attr("CARRIED_FRAME_BOUND") =
      std::chrono::duration<double>(tarvik::orvo::FrameReader::kCarriedFrameBound).count();
}
