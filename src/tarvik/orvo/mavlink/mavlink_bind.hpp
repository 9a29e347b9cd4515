// Binding-layer services of tarvik.orvo.mavlink for the other binding files of the module.
// Message objects keep their state in their __dict__; MAVLink is py::class_<Codec,
// std::shared_ptr<Codec>> with a __dict__, extended by mavlink_recv_py.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"

namespace tarvik::orvo::mavlink::bind {

namespace py = pybind11;

// The Python object for a C++ message (class of its row; a pseudo-message gets the plain base
// class). Fields are converted with tarvik::bind::from_value; `_payload` is bytes, `_msgbuf` a
// bytearray when `m.decoded` and bytes otherwise. A message decoded without its field values
// (decode(..., fields = false)) gets them from its payload. The module must have been initialised.
py::object to_python_message(const Message& m);

// The Python object of a decoded C++ message, as MAVLink.decode returns it (a message of the
// dialect, or MAVLink_unknown for an id without a row). MAVError when it cannot be built.
py::object decoded_message(const Message& m);

// The C++ message of a Python message object: its row, header and field attributes. Field
// values that Value cannot hold become None (packing then reports them).
Message from_python_message(py::handle obj);

// The base class MAVLink_message.
py::object message_base_class();

// MAVLink_header object of a header.
py::object header_object(const Header& h);

// The host's struct.error.
py::object struct_error();

// The C++ codec of a Python MAVLink object (TypeError for anything else).
Codec& codec_of(py::handle obj);

// The Python MAVLink object of a codec: its live object when it has one, otherwise a new one
// set up as MAVLink(None, ...) would be (no output file). The GIL must be held.
py::object codec_object(std::shared_ptr<Codec> codec);

// Takes the codec's lock from a thread that holds the GIL, releasing the GIL while it waits.
Codec::Lock lock_codec(const Codec& c);

}  // namespace tarvik::orvo::mavlink::bind
