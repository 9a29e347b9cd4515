// Receive side of tarvik.orvo.mavlink: the error and text types, the pseudo-messages, the
// dialect's enumerations, and the receive methods of the MAVLink codec class.
#include <pybind11/pybind11.h>

#include <string>
#include <variant>

#include "bind/byte_view.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/truth.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/mavlink/mavlink_bind.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"
#include "tarvik/orvo/mavlink/mavlink_enums.hpp"
#include "tarvik/orvo/mavlink/mavlink_signature.hpp"

namespace py = pybind11;
namespace mav = tarvik::orvo::mavlink;
namespace mbind = tarvik::orvo::mavlink::bind;
using tarvik::bind::ByteView;
using tarvik::bind::def_method;
using tarvik::bind::new_class;

namespace {

// Publishes each dialect enumeration twice: every member becomes a module-level integer constant,
// and an EnumEntry is filed under enums[enum name][value]. If two members of one enum share a
// value, both constants exist but the inner dict keeps only the later entry.
void add_enums(py::module_& m) {
  py::object entry_cls = new_class(m, "EnumEntry", tarvik::bind::object_base());
  def_method(entry_cls, "__init__", [](py::object self, py::object name, py::object description) {
    self.attr("name") = name;
    self.attr("description") = description;
    self.attr("param") = py::dict();
  }, py::arg("self"), py::arg("name"), py::arg("description"));

  py::dict enums;
  for (const mav::EnumDef& e : mav::all_enums()) {
    py::dict inner;
    // The dict is stored before it is filled; this works because enums holds a reference to the
    // same object, not a copy.
    enums[py::str(e.name.data(), e.name.size())] = inner;
    for (const mav::EnumMemberDef& member : e.members) {
      py::str name(member.name.data(), member.name.size());
      py::int_ value(member.value);
      m.attr(name) = value;
      py::object entry = entry_cls(name, py::str(member.description.data(), member.description.size()));
      // This is the entry's own dict, created in __init__, so writing to it here fills the entry.
      // Keys start at 1: params[0] is stored under 1, params[1] under 2.
      py::dict param = entry.attr("param");
      for (std::size_t i = 0; i < member.params.size(); ++i)
        param[py::int_(i + 1)] = py::str(member.params[i].data(), member.params[i].size());
      inner[value] = entry;
    }
  }
  m.attr("enums") = enums;
}

py::object g_mav_error;  // set once at module init, kept for the life of the process

void add_error_and_text(py::module_& m) {
  g_mav_error = tarvik::bind::new_message_exception(m, "MAVError");

  // MAVString: a str whose string form stops at the first NUL.
  py::object string_cls = new_class(m, "MAVString", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))));
  def_method(string_cls, "__str__", [](py::handle self) -> py::object {
    Py_ssize_t n = PyUnicode_GetLength(self.ptr());
    if (n < 0) throw py::error_already_set();
    // Returns the index of the first NUL, -1 when there is none and -2 on error, so only -2 may
    // raise. For "ab\0c" the index is 2 and the result is "ab"; with -1 the full length n is used.
    Py_ssize_t nul = PyUnicode_FindChar(self.ptr(), 0, 0, n, 1);
    if (nul == -2) throw py::error_already_set();
    PyObject* s = PyUnicode_Substring(self.ptr(), 0, nul < 0 ? n : nul);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }, py::arg("self"));
}

// ---- pseudo-messages ----

py::object g_unknown_cls;
py::object g_bad_data_cls;

// ['fe', '5', '0']: each byte in lower-case hex without leading zeros.
std::string byte_list(py::handle data) {
  std::string out = "[";
  bool first = true;
  for (py::handle item : data) {
    if (!first) out += ", ";
    first = false;
    // The widest case is a negative item, which prints as 16 hex digits; with two quotes and the
    // terminator that is 19 characters, so 24 are enough.
    char hex[24];
    std::snprintf(hex, sizeof hex, "'%llx'", static_cast<unsigned long long>(item.cast<long long>()));
    out += hex;
  }
  return out + "]";
}

// Both classes derive from the common message base and set by hand the attributes that code
// reading a message expects: _fieldnames, _msgbuf and _instance_field. The base class is captured
// by the lambdas, which call its __init__ explicitly because there is no super() here.
void add_pseudo_messages(py::module_& m) {
  py::object base = mbind::message_base_class();
  g_unknown_cls = new_class(m, "MAVLink_unknown", py::make_tuple(base));
  // This extra reference is never given back, so the class object stays alive even after the
  // global lets go of its own reference at process exit.
  g_unknown_cls.inc_ref();
  def_method(g_unknown_cls, "__init__", [base](py::object self, py::object msgid, py::object data) {
    std::string type = "UNKNOWN_" + py::str(msgid).cast<std::string>();
    // The base gets the fixed id kMsgIdUnknown; the real id survives in the type name, so msgid
    // 300 gives "UNKNOWN_300".
    base.attr("__init__")(self, mav::kMsgIdUnknown, type);
    py::list names;
    names.append("data");
    self.attr("_fieldnames") = names;
    self.attr("data") = data;
    // Both attributes refer to the same object, so changing data in place also changes _msgbuf.
    self.attr("_msgbuf") = data;
    self.attr("_instance_field") = py::none();
  }, py::arg("self"), py::arg("msgid"), py::arg("data"));
  def_method(g_unknown_cls, "__str__", [](py::object self) {
    return py::str(self.attr("_type")).cast<std::string>() + " {data:" + byte_list(self.attr("data")) + "}";
  }, py::arg("self"));

  g_bad_data_cls = new_class(m, "MAVLink_bad_data", py::make_tuple(base));
  g_bad_data_cls.inc_ref();
  def_method(g_bad_data_cls, "__init__", [base](py::object self, py::object data, py::object reason) {
    base.attr("__init__")(self, mav::kMsgIdBadData, "BAD_DATA");
    py::list names;
    names.append("data");
    names.append("reason");
    self.attr("_fieldnames") = names;
    self.attr("data") = data;
    self.attr("reason") = reason;
    self.attr("_msgbuf") = data;
    self.attr("_instance_field") = py::none();
  }, py::arg("self"), py::arg("data"), py::arg("reason"));
  def_method(g_bad_data_cls, "__str__", [](py::object self) {
    return py::str(self.attr("_type")).cast<std::string>() + " {" + py::str(self.attr("reason")).cast<std::string>() +
           ", data:" + byte_list(self.attr("data")) + "}";
  }, py::arg("self"));
}

// Copies the bytes, so the Python side can modify the result without touching the C++ buffer.
py::bytearray to_bytearray(const mav::Bytes& b) {
  return py::reinterpret_steal<py::bytearray>(
      PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// ---- receive methods of MAVLink ----

using mav::Codec;

using tarvik::bind::truthy;

// Any exception raised by the lookup is cleared, not just AttributeError, so a property that fails
// reads the same as a missing attribute.
py::object attr_or_none(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (!r) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(r);
}

// The signing state's allow_unsigned_callback as a hook for the decoder (empty when unset).
// Only consulted while a key is set, so nothing is looked up otherwise.
mav::AllowUnsigned allow_unsigned_hook(py::handle self, const Codec& c) {
  if (!c.signing()->secret_key) return {};
  // The lookups can be nested because a missing signing attribute yields None, which has no such
  // callback either, so the result is None again.
  py::object cb = attr_or_none(attr_or_none(self, "signing"), "allow_unsigned_callback");
  if (cb.is_none() || !truthy(cb)) return {};
  py::object codec = py::reinterpret_borrow<py::object>(self);
  // The lambda holds its own references to the callback and the codec, so both outlive the
  // decoding step that calls it.
  return [cb, codec](std::int64_t msg_id) { return truthy(cb(codec, msg_id)); };
}

// A decoded C++ message as its Python object.
py::object message_object(const mav::Message& m, py::handle original_frame) {
  // No definition means the id is not in the dialect; the frame header is read again just to get
  // the id. A caller that passes its original frame gets that very object back as data, while a
  // null handle means a new bytearray is built from msgbuf.
  if (!m.def) {
    mav::FrameInfo info = mav::check_frame(*m.msgbuf);
    py::object data = original_frame ? py::reinterpret_borrow<py::object>(original_frame) : to_bytearray(*m.msgbuf);
    return g_unknown_cls(info.msg_id, data);
  }
  // A failure while building the Python object is rethrown as an error tied to the message
  // definition, carrying the original text. The Python case must be caught first, since
  // error_already_set also derives from std::exception.
  try {
    return mbind::to_python_message(m);
  } catch (py::error_already_set& e) {
    std::string text = py::str(e.value());
    throw mav::instantiate_error(*m.def, text);
  } catch (const std::exception& e) {
    throw mav::instantiate_error(*m.def, e.what());
  }
}

// Anything that is neither a message nor bad data becomes None, which the callers take as "nothing
// more for now".
py::object result_object(mav::ParseResult& r) {
  if (auto* msg = std::get_if<mav::Message>(&r)) return message_object(*msg, py::handle());
  if (auto* bad = std::get_if<mav::BadData>(&r)) return g_bad_data_cls(to_bytearray(bad->data), bad->reason);
  return py::none();
}

// Decodes one complete frame directly; the stream parser's buffer and counters are not used.
py::object decode(py::object self, py::object msgbuf) {
  Codec& c = mbind::codec_of(self);
  ByteView frame(msgbuf);
  mav::AllowUnsigned hook = allow_unsigned_hook(self, c);
  mav::Message m;
  {
    // The lock covers only the C++ decoding, during which the hook may call into Python. Looking
    // up the hook and building the result object happen outside it.
    auto lock = mbind::lock_codec(c);
    m = mav::decode(frame.span(), *c.signing(), hook ? &hook : nullptr, false, false);
  }
  return message_object(m, msgbuf);
}

// Runs one parse step over the bytes already held in c.parser, so new input must be fed first. It
// takes no lock itself; the caller must hold it.
py::object parse_legacy(py::handle self, Codec& c) {
  mav::AllowUnsigned hook = allow_unsigned_hook(self, c);
  mav::ParseResult r = mav::parse_step(c.parser, *c.signing(), hook ? &hook : nullptr, false);
  return result_object(r);
}

py::object parse_native(py::handle self, py::handle buffer) {
  return attr_or_none(self, "native").attr("parse_chars")(buffer);
}

// Calls callback(msg, *callback_args, **callback_kwargs): with callback_args (1, 2) the callback
// receives msg, 1, 2. An unset or false callback makes this a no-op, and unset extras count as
// empty.
void run_callbacks(py::handle self, py::handle msg) {
  py::object cb = attr_or_none(self, "callback");
  if (cb.is_none() || !truthy(cb)) return;
  py::list args;
  args.append(msg);
  py::object extra = attr_or_none(self, "callback_args");
  if (!extra.is_none())
    for (py::handle a : extra) args.append(a);
  py::object kwargs = attr_or_none(self, "callback_kwargs");
  py::dict kw = kwargs.is_none() ? py::dict() : py::dict(kwargs);
  cb(*py::tuple(args), **kw);
}

// Two None results agree and a None never matches a message; otherwise the message's own __ne__
// decides.
bool same_result(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  return !truthy(a.attr("__ne__")(b));
}

// One receive step, shared by parse_char and parse_buffer. The caller must hold the codec lock,
// and bytes and chunk must describe the same input: the span feeds the C++ parser, the object
// feeds test_buf. Empty input is valid and just tries to take another message from what is
// buffered.
py::object parse_char_impl(py::handle self, Codec& c, std::span<const std::uint8_t> bytes, py::handle chunk) {
  c.parser.feed(bytes);
  py::object native = attr_or_none(self, "native");
  py::object m;
  if (native.is_none()) {
    m = parse_legacy(self, c);
  } else if (!mav::codec_settings().native_testing) {
    m = parse_native(self, to_bytearray(c.parser.buf));
  } else {
    // In testing mode both parsers see the same stream, the native one through test_buf. A
    // difference is logged and raised; otherwise the native result is the one returned.
    py::object test_buf = self.attr("test_buf");
    test_buf.attr("extend")(chunk);
    m = parse_native(self, test_buf);
    py::object m2 = parse_legacy(self, c);
    if (!same_result(m2, m)) {
      tarvik::diag::line("Native: " + py::str(m).cast<std::string>() + "\nLegacy: " + py::str(m2).cast<std::string>() + "\n");
      PyErr_SetString(PyExc_Exception, "Native vs. Legacy mismatch");
      throw py::error_already_set();
    }
  }
  // Bad data is also a non-None result, so it is counted and passed to the callback like a
  // message. The count goes up first, so the callback already sees the new total. The callback
  // runs with the codec lock held.
  if (!m.is_none()) {
    ++c.parser.total_packets_received;
    run_callbacks(self, m);
  } else {
    c.parser.reclaim_if_drained();
  }
  return m;
}

py::object parse_char(py::object self, py::object chunk) {
  Codec& c = mbind::codec_of(self);
  ByteView view(chunk);
  auto lock = mbind::lock_codec(c);
  return parse_char_impl(self, c, view.span(), chunk);
}

// Feeds all of s in the first step, then repeats with empty input until a step yields None. With
// the legacy parser, three whole frames in s give one result from the first step, two from the
// loop, and a fourth step that ends it. Returns None, not an empty list, when the first step
// yields nothing. The lock is held throughout, so no other caller's bytes get in between.
py::object parse_buffer(py::object self, py::object s) {
  Codec& c = mbind::codec_of(self);
  auto lock = mbind::lock_codec(c);
  py::object m;
  {
    // The view is needed only for the feeding step, so its scope ends before the loop.
    ByteView view(s);
    m = parse_char_impl(self, c, view.span(), s);
  }
  if (m.is_none()) return py::none();
  py::list out;
  out.append(m);
  py::bytes empty("");
  for (;;) {
    m = parse_char_impl(self, c, {}, empty);
    if (m.is_none()) return out;
    out.append(m);
  }
}

std::int64_t bytes_needed(py::object self) {
  Codec& c = mbind::codec_of(self);
  auto lock = mbind::lock_codec(c);
  py::object native = attr_or_none(self, "native");
  if (native.is_none()) return c.parser.bytes_needed();
  // With expected_length 20 and 12 bytes buffered this gives 8. A difference of zero or less is
  // raised to 1, so a caller reading that many bytes never asks for none.
  std::int64_t ret = native.attr("expected_length").cast<std::int64_t>() - static_cast<std::int64_t>(c.parser.buf_len());
  return ret <= 0 ? 1 : ret;
}

// Exposes one ParserState field as a read-write Python property on the class. The member pointer
// fixes T, so pybind11 converts an assigned value to the field's type, or raises TypeError, before
// the setter body runs. Both accessors take the codec lock.
template <class T>
void def_counter(py::object& cls, const char* name, T mav::ParserState::*member) {
  cls.attr(name) = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&PyProperty_Type),
      py::cpp_function([member](py::object self) {
        Codec& c = mbind::codec_of(self);
        auto lock = mbind::lock_codec(c);
        return c.parser.*member;
      }).ptr(),
      py::cpp_function([member](py::object self, T v) {
        Codec& c = mbind::codec_of(self);
        auto lock = mbind::lock_codec(c);
        c.parser.*member = v;
      }).ptr(),
      nullptr));
  if (!PyObject_HasAttrString(cls.ptr(), name)) throw py::error_already_set();
}

// Extends the MAVLink class already present in the module, so that class must have been added
// before this runs; otherwise the attribute lookup raises.
void add_codec_methods(py::module_& m) {
  py::object cls = m.attr("MAVLink");
  auto method = [&cls](const char* name, auto&& f, auto... extra) {
    cls.attr(name) = py::cpp_function(std::forward<decltype(f)>(f), py::name(name), py::is_method(cls),
                                      py::sibling(py::getattr(cls, name, py::none())), extra...);
  };
  method("buf_len", [](py::object self) {
    Codec& c = mbind::codec_of(self);
    auto lock = mbind::lock_codec(c);
    return c.parser.buf_len();
  });
  method("bytes_needed", &bytes_needed);
  // The _MAVLink__ prefix is Python's mangled form of a double-underscore name, so code in the
  // body of a class MAVLink can reach this as self.__parse_char_native.
  method("_MAVLink__parse_char_native", [](py::object self, py::object c) { return parse_native(self, c); },
         py::arg("c"));
  method("_MAVLink__callbacks", [](py::object self, py::object msg) { run_callbacks(self, msg); }, py::arg("msg"));
  method("parse_char", &parse_char, py::arg("c"));
  method("_MAVLink__parse_char_legacy", [](py::object self) {
    Codec& c = mbind::codec_of(self);
    auto lock = mbind::lock_codec(c);
    return parse_legacy(self, c);
  });
  method("parse_buffer", &parse_buffer, py::arg("s"));
  method("check_signature", [](py::object self, py::object msgbuf, std::int64_t src_system, std::int64_t src_component) {
    Codec& c = mbind::codec_of(self);
    ByteView frame(msgbuf);
    // The parser is not involved here, but the codec's signing state is, hence the lock.
    auto lock = mbind::lock_codec(c);
    return mav::check_signature(*c.signing(), frame.span(), src_system, src_component);
  }, py::arg("msgbuf"), py::arg("src_system"), py::arg("src_component"));
  method("decode", &decode, py::arg("msgbuf"));

  // Reading buf returns a copy, so an in-place edit such as codec.buf.extend(...) does not reach
  // the parser; only assigning to buf does.
  cls.attr("buf") = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&PyProperty_Type),
      py::cpp_function([](py::object self) {
        Codec& c = mbind::codec_of(self);
        auto lock = mbind::lock_codec(c);
        return to_bytearray(c.parser.buf);
      }).ptr(),
      py::cpp_function([](py::object self, py::object v) {
        Codec& c = mbind::codec_of(self);
        ByteView view(v);
        auto lock = mbind::lock_codec(c);
        c.parser.buf.assign(view.span().begin(), view.span().end());
        // Keeps the read position inside the new contents: with buf_index 10 and a 4-byte
        // replacement it becomes 4.
        if (c.parser.buf_index > c.parser.buf.size()) c.parser.buf_index = c.parser.buf.size();
      }).ptr(),
      nullptr));
  def_counter(cls, "buf_index", &mav::ParserState::buf_index);
  def_counter(cls, "expected_length", &mav::ParserState::expected_length);
  def_counter(cls, "have_prefix_error", &mav::ParserState::have_prefix_error);
  def_counter(cls, "robust_parsing", &mav::ParserState::robust_parsing);
  def_counter(cls, "total_packets_received", &mav::ParserState::total_packets_received);
  def_counter(cls, "total_bytes_received", &mav::ParserState::total_bytes_received);
  def_counter(cls, "total_receive_errors", &mav::ParserState::total_receive_errors);

}

}  // namespace

TARVIK_PY_MODULE_EXTENSION(orvo_mavlink_recv, "tarvik.orvo.mavlink", m) {
  add_enums(m);
  add_error_and_text(m);
  add_pseudo_messages(m);
  add_codec_methods(m);
  // Turns a C++ MAVError into the Python exception class, so g_mav_error must be set by then.
  // Other exception types leave the lambda uncaught, which lets pybind11 try its remaining
  // translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const mav::MAVError& e) {
      py::object exc = g_mav_error(py::str(e.what()));
      PyErr_SetObject(g_mav_error.ptr(), exc.ptr());
    }
  });
}

namespace tarvik::orvo::mavlink::bind {
// Entry point for other C++ code, which may run before the Python module has been loaded. An empty
// g_unknown_cls is the sign of that, and the import runs the setup that fills the class globals.
py::object decoded_message(const Message& m) {
  if (!g_unknown_cls) py::module_::import("tarvik.orvo.mavlink");
  return message_object(m, py::handle());
}
}  // namespace tarvik::orvo::mavlink::bind
