// tarvik.orvo.uwb: the frame classes of the UWB positioning module, their errors and the codec
// entry Uwb. Frames are lists of ints on the Python side; the checks and layouts are C++.
#include <pybind11/pybind11.h>

#include <climits>
#include <optional>
#include <string>

#include "bind/byte_view.hpp"
#include "bind/module.hpp"
#include "bind/py_number.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/intake/uwb.hpp"
#include "tarvik/orvo/intake/uwb_bind.hpp"

namespace py = pybind11;
namespace uwb = tarvik::orvo::uwb;
using tarvik::bind::def_method;
using tarvik::bind::def_static;
using tarvik::bind::new_class;

namespace {

// Classes and errors of the module, made once at import and kept for the process's life.
struct UwbClasses {
  // raise_uwb() raises uwb_error directly; the translator registered at import maps the C++
  // HeadError and UwbError onto these two classes.
  py::handle head_error, uwb_error;
  // msg is the base of the seven frame classes, so it is set before them; frame_object() also
  // tests it to see whether the import has got that far.
  py::handle msg, heartbeat, location_response, state;
  py::handle file, switch_mode, get_state, demarcate;
};
// Plain handles have no destructor that touches Python, so nothing here drops a reference after
// the interpreter has shut down.
UwbClasses g;

// Gives up the reference without decrementing it; the class then stays alive however the module's
// attributes change.
py::handle keep(py::object o) { return o.release(); }

// Covers the received kinds only. The handles are null until add_received() has run, so calling it
// earlier yields nothing usable.
py::handle class_of(uwb::Kind kind) {
  switch (kind) {
    case uwb::Kind::Heartbeat: return g.heartbeat;
    case uwb::Kind::LocationResponse: return g.location_response;
    case uwb::Kind::State: return g.state;
  }
  return g.state;
}

// The first `limit` items of a sequence of byte values.
// False when an item is not an integer from 0 to 255; errors of the sequence itself pass on.
bool to_bytes(py::handle seq, std::size_t limit, uwb::Bytes& out) {
  // On a false return `out` still holds the items before the bad one, so callers must not use it
  // then.
  out.clear();
  // bytes and bytearray as they are; anything else (arrays of wider items too) item by item.
  if (PyBytes_Check(seq.ptr()) || PyByteArray_Check(seq.ptr())) {
    tarvik::bind::ByteView view(seq);
    auto bytes = view.span();
    out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), limit)));
    return true;
  }
  // The length is -1, with a Python error set, for an object without one. It is tested before the
  // cast below, which would turn -1 into a huge count.
  Py_ssize_t n = PySequence_Length(seq.ptr());
  if (n < 0) throw py::error_already_set();
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), limit);
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    // PySequence_GetItem hands over a new reference, so it is stolen, not borrowed. Null means the
    // sequence raised, for example because it shrank during the loop.
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i)));
    if (!item) throw py::error_already_set();
    // The range is checked on the wide value: after narrowing, 256 would pass as 0.
    auto v = tarvik::bind::int_of(item);
    if (!v || *v < 0 || *v > 255) return false;
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return true;
}

// The first `limit` items of an argument, which must be byte values (a received frame: nothing
// past the longest one is read).
uwb::Bytes byte_arg(py::handle buf, std::size_t limit = uwb::kLongestReceived) {
  uwb::Bytes out;
  if (!to_bytes(buf, limit, out)) throw py::value_error("bytes must be in range(0, 256)");
  return out;
}

// The list is created with empty slots, so the loop has to fill every one before Python code sees
// it.
py::list to_list(const uwb::Bytes& bytes) {
  py::list out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = py::int_(bytes[i]);
  return out;
}

// Callers rely on this not returning: they dereference optionals such as `type` and `no` right
// after a failed check would have raised.
[[noreturn]] void raise_uwb(const char* text) { tarvik::bind::raise_instance(g.uwb_error, py::str(text)); }

// The frame object of a validated frame; a state keeps the very sequence it was given.
py::object make_frame(uwb::Kind kind, py::object buf, const uwb::Bytes& bytes) {
  // Calling the class runs its __init__ first; for a state that sets translate_mode and buf to
  // None, and the lines below then replace them.
  py::object obj = class_of(kind)();
  if (kind == uwb::Kind::State) {
    uwb::StateFields f = uwb::state_fields(bytes);
    for (std::size_t i = 0; i < f.coordinates.size(); ++i)
      obj.attr(uwb::kCoordinateNames[i]) = py::float_(f.coordinates[i]);
    obj.attr("translate_mode") = py::str(f.translate_mode);
    // Shared with the caller, not copied: UwbDemarcate.pack() later writes into this same object.
    obj.attr("buf") = buf;
  }
  return obj;
}

// Puts the kind's table values over the None defaults inherited from UwbMsg and adds a decode()
// that checks for this one kind, where Uwb.decode picks the kind itself.
void def_kind(py::object cls, uwb::Kind kind) {
  const uwb::KindDef& def = uwb::kind_def(kind);
  cls.attr("msg_id") = def.msg_id;
  cls.attr("msg_len") = def.len;
  cls.attr("msg_header") = def.header;
  cls.attr("msg_function_mark") = def.mark;
  // `kind` is captured by value because the function lives on in the class after def_kind() has
  // returned.
  def_static(cls, "decode", [kind](py::object buf) {
    uwb::Bytes bytes = byte_arg(buf);
    uwb::validate(uwb::kind_def(kind), bytes);
    return make_frame(kind, buf, bytes);
  }, py::arg("buf"));
}

void add_received(py::module_& m) {
  py::tuple base = py::make_tuple(g.msg);

  py::object heartbeat = new_class(m, "UwbHeartbeat", base);
  def_kind(heartbeat, uwb::Kind::Heartbeat);
  heartbeat.attr("msg_sumcheck") = uwb::kHeartbeatEnd;
  g.heartbeat = keep(heartbeat);

  py::object state = new_class(m, "UwbState", base);
  def_kind(state, uwb::Kind::State);
  // A state made directly from Python gets no coordinates, and UwbDemarcate.pack() refuses it
  // because its buf is None.
  def_method(state, "__init__", [](py::object self) {
    self.attr("translate_mode") = py::none();
    self.attr("buf") = py::none();
  }, py::arg("self"));
  // Takes the first three items; later ones are neither read nor range-checked.
  def_static(state, "get_coordinate", [](py::object buf) {
    return uwb::get_coordinate(byte_arg(buf, 3));
  }, py::arg("buf"));
  g.state = keep(state);

  py::object location = new_class(m, "UwbLocationResponse", base);
  def_kind(location, uwb::Kind::LocationResponse);
  def_method(location, "__init__", [](py::object) {}, py::arg("self"));
  g.location_response = keep(location);

  // Built after the three classes, since class_of() reads their handles; the list follows the
  // order of received_kinds().
  py::list kinds;
  for (const uwb::KindDef& k : uwb::received_kinds()) kinds.append(class_of(k.kind));
  m.attr("uwb_msg_list") = kinds;
}

void add_sent(py::module_& m) {
  py::tuple base = py::make_tuple(g.msg);

  py::object file = new_class(m, "UwbFile", base);
  file.attr("msg_id") = uwb::kMsgIdFile;
  def_method(file, "__init__", [](py::object self, py::object buf, py::object target_type, py::object target_no) {
    // Matching is by Python equality, so True or 1.0 is accepted as 1. The plain integer is what
    // gets stored, not the caller's object.
    std::optional<long long> type;
    for (int v : {0, 1, 2})
      if (target_type.equal(py::int_(v))) type = v;
    if (!type) raise_uwb(uwb::text::kFileTargetType);
    auto no = tarvik::bind::int_of(target_no);
    if (!no || *no < 0 || *no > 254) raise_uwb(uwb::text::kFileTargetNo);
    Py_ssize_t n = PyObject_Length(buf.ptr());
    if (n < 0) {
      // The failed length call left a Python error set; it is cleared so that the UwbError takes
      // its place.
      PyErr_Clear();
      raise_uwb(uwb::text::kFileData);
    }
    // Tested before any item is read, so oversized data is never copied.
    if (static_cast<std::size_t>(n) > uwb::kMaxFileData) raise_uwb(uwb::text::kFileDataLen);
    uwb::Bytes data;
    if (!to_bytes(buf, static_cast<std::size_t>(n), data)) raise_uwb(uwb::text::kFileData);
    // Kept by reference: later changes to its contents reach pack(), while a change of length
    // makes pack() raise.
    self.attr("_buf") = buf;
    self.attr("_buf_len") = n;
    // Low byte first: a length of 300 (0x012C) gives [44, 1].
    self.attr("_len_buf") = to_list({static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
    self.attr("_target_type") = *type;
    self.attr("_target_no") = *no;
  }, py::arg("self"), py::arg("buf"), py::arg("target_type"), py::arg("target_no"));
  def_method(file, "pack", [](py::object self) {
    // The data as it is now: it must still have the length counted at construction.
    py::object buf = self.attr("_buf");
    auto n = tarvik::bind::int_of(self.attr("_buf_len"));
    Py_ssize_t now = PyObject_Length(buf.ptr());
    if (now < 0) throw py::error_already_set();
    if (!n || *n != now) raise_uwb(uwb::text::kFileDataLen);
    // The items are checked again because a mutable sequence may have received other values since
    // construction.
    uwb::Bytes data;
    if (!to_bytes(buf, static_cast<std::size_t>(now), data)) raise_uwb(uwb::text::kFileData);
    return to_list(uwb::pack_file(data, self.attr("_target_type").cast<int>(), self.attr("_target_no").cast<int>()));
  }, py::arg("self"));
  g.file = keep(file);

  py::object switch_mode = new_class(m, "UwbSwitchMode", base);
  switch_mode.attr("msg_id") = uwb::kMsgIdSwitchMode;
  switch_mode.attr("location_mode_list1") = to_list(uwb::Bytes(uwb::kLocationModeByte.begin(), uwb::kLocationModeByte.end()));
  switch_mode.attr("location_mode_list2") = to_list(uwb::Bytes(uwb::kLocationModeCheck.begin(), uwb::kLocationModeCheck.end()));
  def_method(switch_mode, "__init__", [](py::object self, py::object translate_mode, py::object location_mode) {
    // This test must precede the cast to std::string, which would also accept a bytes object.
    if (!PyUnicode_Check(translate_mode.ptr())) raise_uwb(uwb::text::kSwitchTranslate);
    // The result is dropped here; pack() maps the stored text again.
    uwb::translate_mode_from(translate_mode.cast<std::string>());
    auto mode = tarvik::bind::int_of(location_mode);
    if (!mode) raise_uwb(uwb::text::kSwitchLocation);
    uwb::check_location_mode(*mode);
    self.attr("_translate_mode") = translate_mode;
    self.attr("_location_mode") = location_mode;
  }, py::arg("self"), py::arg("translate_mode"), py::arg("location_mode") = 0);
  def_method(switch_mode, "pack", [](py::object self) -> py::object {
    py::object text = self.attr("_translate_mode");
    // An attribute replaced after construction by a non-string, or by a text other than the two
    // below, makes pack() return None instead of raising.
    if (!PyUnicode_Check(text.ptr())) return py::none();
    std::string t = text.cast<std::string>();
    if (t != "DataTran" && t != "Location") return py::none();
    auto mode = tarvik::bind::int_of(self.attr("_location_mode"));
    if (!mode) raise_uwb(uwb::text::kSwitchLocation);
    // Checked again because the attribute can be reassigned, and done on the wide value before the
    // cast to int below.
    uwb::check_location_mode(*mode);
    return to_list(uwb::pack_switch_mode(uwb::translate_mode_from(t), static_cast<int>(*mode)));
  }, py::arg("self"));
  g.switch_mode = keep(switch_mode);

  py::object get_state = new_class(m, "UwbGetState", base);
  get_state.attr("msg_id") = uwb::kMsgIdGetState;
  def_method(get_state, "__init__", [](py::object) {}, py::arg("self"));
  def_method(get_state, "pack", [](py::object) { return to_list(uwb::pack_get_state()); }, py::arg("self"));
  g.get_state = keep(get_state);

  py::object demarcate = new_class(m, "UwbDemarcate", base);
  demarcate.attr("msg_id") = uwb::kMsgIdDemarcate;
  // The state frame's length, because pack() returns a rewritten state frame.
  demarcate.attr("msg_len") = uwb::kStateFrameLen;
  def_method(demarcate, "__init__", [](py::object self, py::object uwb_state) {
    // g.state is read when a demarcation is constructed, not when the class is made; instances of
    // subclasses pass too.
    if (!py::isinstance(uwb_state, g.state)) raise_uwb(uwb::text::kDemarcateState);
    self.attr("_uwb_state") = uwb_state;
  }, py::arg("self"), py::arg("uwb_state"));
  def_method(demarcate, "pack", [](py::object self) {
    // Rewrites the received state frame's own sequence and returns it.
    py::object buf = self.attr("_uwb_state").attr("buf");
    uwb::Bytes bytes;
    // None is tested first because to_bytes() would raise a TypeError on it. A longer sequence is
    // accepted, with the items past the frame length ignored.
    if (buf.is_none() || !to_bytes(buf, uwb::kStateFrameLen, bytes) || bytes.size() < uwb::kStateFrameLen)
      raise_uwb(uwb::text::kDemarcateFrame);
    uwb::Bytes frame = uwb::demarcate(bytes);
    // Copies three positions of the new frame back: byte 2, the mode byte and the last byte. The
    // sequence must allow item assignment, so a state decoded from a bytes object raises TypeError
    // here.
    for (std::size_t i : {std::size_t{2}, uwb::kModeByte, uwb::kStateFrameLen - 1})
      if (PyObject_SetItem(buf.ptr(), py::int_(i).ptr(), py::int_(frame[i]).ptr()) != 0) throw py::error_already_set();
    return buf;
  }, py::arg("self"));
  g.demarcate = keep(demarcate);
}

void add_codec(py::module_& m) {
  py::object codec = new_class(m, "Uwb", tarvik::bind::object_base());
  def_static(codec, "is_uwb_msg", [](py::object buf) {
    return uwb::is_uwb_msg(byte_arg(buf, 2));  // only bytes 0 and 1 are ever read
  }, py::arg("buf"));
  def_static(codec, "decode", [](py::object buf) {
    // Holds at most the longest received frame, whereas make_frame() is given the caller's whole
    // `buf`.
    uwb::Bytes bytes = byte_arg(buf);
    uwb::Decoded d = uwb::decode(bytes, [](std::string_view line) { tarvik::diag::line(line); });
    return make_frame(d.kind->kind, buf, bytes);
  }, py::arg("buf"));
  def_static(codec, "uwb_switch_mode_encode", [](py::object translate_mode, py::object location_mode) {
    // Returns the frame object, not its bytes: the constructor makes the checks, and the caller
    // still has to call pack().
    return g.switch_mode(translate_mode, location_mode);
  }, py::arg("translate_mode"), py::arg("location_mode") = 0);
  def_static(codec, "uwb_file_encode", [](py::object buf, py::object tar_type, py::object tar_no) {
    return g.file(buf, tar_type, tar_no);
  }, py::arg("buf"), py::arg("tar_type"), py::arg("tar_no"));
  def_static(codec, "uwb_get_state_encode", []() { return g.get_state(); });
  def_static(codec, "uwb_demarcate_encode", [](py::object uwb_state) { return g.demarcate(uwb_state); },
             py::arg("uwb_state"));
}

}  // namespace

namespace tarvik::orvo::uwb::bind {

// Creates Python objects, so the caller must hold the GIL. The list is new, and a later
// demarcation therefore leaves frame.bytes unchanged.
py::object frame_object(const Frame& frame) {
  if (!frame.kind || !g.msg) throw std::logic_error("UWB frame classes are not made yet");
  return make_frame(frame.kind->kind, to_list(frame.bytes), frame.bytes);
}

}  // namespace tarvik::orvo::uwb::bind

// The order matters: the errors and UwbMsg come first, then the received classes, which take
// UwbMsg as their base.
TARVIK_PY_MODULE(orvo_uwb, "tarvik.orvo.uwb", m) {
  m.attr("UWB_MSG_ID_HEARTBEAT") = uwb::kMsgIdHeartbeat;
  m.attr("UWB_MSG_ID_STATE") = uwb::kMsgIdState;
  m.attr("UWB_MSG_ID_LOCATION_RESPONSE") = uwb::kMsgIdLocationResponse;
  m.attr("UWB_MSG_ID_FILE") = uwb::kMsgIdFile;
  m.attr("UWB_MSG_ID_SWITCH_MODE") = uwb::kMsgIdSwitchMode;
  m.attr("UWB_MSG_ID_GET_STATE") = uwb::kMsgIdGetState;
  m.attr("UWB_MSG_ID_DEMARCATE") = uwb::kMsgIdDemarcate;

  g.head_error = tarvik::bind::new_message_exception(m, "HeadError");
  g.uwb_error = tarvik::bind::new_message_exception(m, "UwbError");
  // Registered for pybind11 as a whole, so other binding modules sharing its internals get these
  // Python errors too. An exception of another type escapes the lambda and goes to the next
  // translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const uwb::HeadError& e) {
      py::object err = g.head_error(py::str(e.what()));
      PyErr_SetObject(g.head_error.ptr(), err.ptr());
    } catch (const uwb::UwbError& e) {
      py::object err = g.uwb_error(py::str(e.what()));
      PyErr_SetObject(g.uwb_error.ptr(), err.ptr());
    }
  });

  py::dict ns;
  // Defaults for classes that leave some out: UwbFile sets msg_id alone, so its msg_len reads as
  // None.
  for (const char* name : {"msg_id", "msg_len", "msg_header", "msg_function_mark"}) ns[name] = py::none();
  py::object msg = new_class(m, "UwbMsg", tarvik::bind::object_base(), ns);
  def_method(msg, "decode", [](py::object, py::object) {}, py::arg("self"), py::arg("buf"));
  def_method(msg, "pack", [](py::object) {}, py::arg("self"));
  // Read from the type, so an instance attribute of the same name does not change the result.
  def_method(msg, "get_msg_id", [](py::object self) -> py::object { return py::type::of(self).attr("msg_id"); },
             py::arg("self"));
  g.msg = keep(msg);

  add_received(m);
  add_sent(m);
  add_codec(m);
}
