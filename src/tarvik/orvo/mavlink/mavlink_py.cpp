// tarvik.orvo.mavlink: framing constants and settings, MAVLink_header, MAVLink_message and the
// dialect's message classes (built from the message table), mavlink_map, MAVLinkSigning and
// the codec class MAVLink with its encoders and senders. The receive side adds its own names
// to this module and methods to MAVLink in mavlink_recv_py.cpp.
#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind/call_args.hpp"
#include "bind/gil.hpp"
#include "bind/model/plain_init.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/orvo/mavlink/mavlink_bind.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"
#include "tarvik/orvo/mavlink/mavlink_table.hpp"

namespace py = pybind11;

namespace tarvik::orvo::mavlink::bind {

namespace {

// Objects the module keeps for its whole life (never released: the module lives as long as
// the interpreter, and releasing at exit would run after finalisation).
struct State {
  // One reference is held here. It is the parent of the dialect classes and the class of received
  // messages that have no row.
  PyObject* base = nullptr;          // MAVLink_message
  // Indexed by def_index, like fieldnames and names, so the three must be filled in all_messages()
  // order. An empty vector also tells codec_object and to_python_message that the module still has
  // to be imported.
  std::vector<PyObject*> classes;    // per row
  // The same list object serves as the class attribute and as `_fieldnames` of each instance, so
  // changing it in place shows up in all of them.
  std::vector<PyObject*> fieldnames; // class `fieldnames` list per row
  // Holds the exact dialect types only; def_of_type climbs from a subclass to the type registered
  // here.
  std::unordered_map<PyTypeObject*, const MessageDef*> defs;
  PyObject* struct_error = nullptr;
  PyObject* struct_pack = nullptr;
  PyObject* struct_cls = nullptr;
  PyObject* json_dumps = nullptr;
  PyObject* empty_tuple = nullptr;
  // The order must match layout_names in init_codec_fields, which pairs the two by index.
  PyObject* layouts[5] = {};
  std::vector<PyObject*> names;      // `name` text per row
  PyObject* minus_one = nullptr;
  // Kept for a pointer comparison in call_format_attr, which skips the Python call when the method
  // has not been replaced.
  PyObject* format_attr = nullptr;   // MAVLink_message.format_attr as stored in the class
};

// The first call creates an empty State and module initialisation fills it, so anything that
// indexes classes or names needs the import to have run.
State& st() {
  static State* s = new State;
  return *s;
}

// Throws instead of returning null, so callers can store the result unchecked.
PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;  // kept for the process's life
}

// Attribute names used as instance dictionary keys. Interning them once avoids building a string
// per access and lets most lookups succeed on pointer identity.
struct Keys {
  PyObject* header = intern("_header");
  PyObject* payload = intern("_payload");
  PyObject* msgbuf = intern("_msgbuf");
  PyObject* crc = intern("_crc");
  PyObject* fieldnames = intern("_fieldnames");
  PyObject* type = intern("_type");
  PyObject* is_signed = intern("_signed");
  PyObject* link_id = intern("_link_id");
  PyObject* instances = intern("_instances");
  PyObject* instance_field = intern("_instance_field");
  PyObject* instance_offset = intern("_instance_offset");
  PyObject* msg_id = intern("msgId");
};

// The first call creates Python strings, so it needs a running interpreter and the GIL.
const Keys& keys() {
  static Keys* k = new Keys;
  return *k;
}

// Field-name keys per row, interned once.
const std::vector<PyObject*>& field_keys(const MessageDef& def) {
  // The keys of all rows are built together at the first call. Within a row they follow
  // def.fields, the constructor order, not the wire order.
  static std::vector<std::vector<PyObject*>>* all = [] {
    auto* v = new std::vector<std::vector<PyObject*>>;
    for (const MessageDef& d : all_messages()) {
      std::vector<PyObject*> k;
      for (const FieldDef& f : d.fields) k.push_back(intern(f.name.c_str()));
      v->push_back(std::move(k));
    }
    return v;
  }();
  return (*all)[static_cast<std::size_t>(&def - all_messages().data())];
}

// The index is a pointer distance, so def must refer to an element of all_messages() itself; a
// copied MessageDef would give a meaningless number.
std::size_t def_index(const MessageDef& def) { return static_cast<std::size_t>(&def - all_messages().data()); }

// The generic getter returns a new reference and creates the dictionary if the instance has none
// yet. A type without instance dictionaries raises AttributeError.
py::dict dict_of(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(d);
}

// The dictionary takes its own references to key and value, so temporaries such as
// header_object(h).ptr() may die right after the call.
void dset(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) < 0) throw py::error_already_set();
}

// Row of a Python message object's class (walking up to a dialect class), or nullptr.
const MessageDef* def_of_type(PyTypeObject* tp) {
  // A Python subclass of a dialect class resolves to its parent's row this way. MAVLink_message
  // and unrelated types run off the end of the chain.
  for (; tp; tp = tp->tp_base) {
    auto it = st().defs.find(tp);
    if (it != st().defs.end()) return it->second;
  }
  return nullptr;
}

using Signature = tarvik::bind::CallSignature;
using tarvik::bind::bind_call;  // arguments bound with the host's texts

// --- message objects --------------------------------------------------------------------

void init_base(PyObject* dict, std::int64_t msg_id, PyObject* name) {
  // Only msgId is known before packing, so the other header fields keep their defaults until
  // pack_frame_py stores a complete header. `_instance_offset` is left to init_message, because
  // only messages with a row carry it.
  const Keys& k = keys();
  Header h;
  h.msgId = msg_id;
  dset(dict, k.header, header_object(h).ptr());
  dset(dict, k.payload, Py_None);
  dset(dict, k.msgbuf, Py_None);
  dset(dict, k.crc, Py_None);
  dset(dict, k.fieldnames, py::list().ptr());
  dset(dict, k.type, name);
  dset(dict, k.is_signed, Py_False);
  dset(dict, k.link_id, Py_None);
  dset(dict, k.instances, Py_None);
  dset(dict, k.instance_field, Py_None);
}

// The base setup runs first because it stores an empty `_fieldnames`, which is then replaced by
// the list of the row. Values come in constructor order, and there may be no more of them than the
// row has fields.
void init_message(py::handle self, const MessageDef& def, const std::vector<py::object>& values) {
  py::dict d = dict_of(self);
  const Keys& k = keys();
  init_base(d.ptr(), def.id, st().names[def_index(def)]);
  dset(d.ptr(), k.fieldnames, st().fieldnames[def_index(def)]);
  dset(d.ptr(), k.instance_offset, st().minus_one);
  const auto& fk = field_keys(def);
  for (std::size_t i = 0; i < values.size(); ++i) dset(d.ptr(), fk[i], values[i].ptr());
}

// Calls tp_new alone, so no Python `__init__` runs and the instance starts without attributes. The
// caller must fill them in, as construct and to_python_message do.
py::object new_instance(PyObject* cls) {
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* obj = tp->tp_new(tp, st().empty_tuple, nullptr);
  if (!obj) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

// Values are stored as given. One of the wrong type or range is noticed only when build_payload
// runs.
py::object construct(const MessageDef& def, const std::vector<py::object>& values) {
  py::object obj = new_instance(st().classes[def_index(def)]);
  init_message(obj, def, values);
  return obj;
}

// Each field is a required argument, in constructor order; there are no defaults.
Signature ctor_signature(const MessageDef& def) {
  Signature s;
  s.where = def.class_name + ".__init__";
  for (const FieldDef& f : def.fields) s.names.push_back(f.param);
  s.required = s.names.size();
  s.counts_self = true;
  return s;
}

// An integer object as a Value (big ones as decimal text).
Value long_value(PyObject* o) {
  // A value outside 64 bits is signalled through overflow, not by an exception. For example 2**63
  // = 9223372036854775808 is one too large for long long and continues as text.
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    // -1 is also an ordinary value, so it counts as a failure only when an error is pending.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(v);
  }
  PyObject* s = PyObject_Str(o);
  if (!s) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(s);
  return Value::integer_text(text.cast<std::string>());
}

// A field value as the byte packer would take it for `t`; None stands for "wrong kind".
Value wire_value(PyObject* o, WireType t) {
  // Character fields take bytes or bytearray. A str is the wrong kind here, even if it is plain
  // ASCII.
  if (t == WireType::Char) {
    if (PyBytes_Check(o))
      return Value::bytes(std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
    if (PyByteArray_Check(o))
      return Value::bytes(std::string(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o))));
    return Value();
  }
  // Comes before the split by type, so an int given for a float field stays an integer Value. A
  // bool is an int subclass and passes as 0 or 1.
  if (PyLong_Check(o)) return long_value(o);
  if (is_integer_type(t)) {
    // Accepts integer-like objects through `__index__`. Floats are excluded first, so a float
    // subclass that defines `__index__` is still the wrong kind.
    if (!PyFloat_Check(o) && PyIndex_Check(o)) {
      PyObject* i = PyNumber_Index(o);
      if (!i) {
        // The error is dropped because build_payload raises the packing error for this same object
        // later, after the remaining fields have been read.
        PyErr_Clear();
        return Value();
      }
      py::object io = py::reinterpret_steal<py::object>(i);
      return long_value(io.ptr());
    }
    return Value();
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
  // Covers objects that convert through `__float__` or `__index__`. As with integers, -1.0 alone
  // does not prove a failure.
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Value();
  }
  return Value(d);
}

// Reads the fields in wire order (attributes, then array elements by index, as the host
// would before packing) and lays out the payload. A value that does not fit is reported with
// the host's own packing error for that value.
py::bytes build_payload(py::handle self, const MessageDef& def) {
  // Values are stored by constructor position while the loop runs in wire order. Reading an
  // attribute can run Python code or raise, so the loop order decides which of two missing fields
  // is reported.
  const auto& fk = field_keys(def);
  std::vector<Value> values(def.fields.size());
  std::vector<std::vector<py::object>> originals(def.fields.size());
  for (std::size_t w = 0; w < def.wire.size(); ++w) {
    const FieldDef& f = def.wire_field(w);
    const std::size_t ci = static_cast<std::size_t>(f.ctor_index);
    PyObject* a = PyObject_GetAttr(self.ptr(), fk[ci]);
    if (!a) throw py::error_already_set();
    py::object attr = py::reinterpret_steal<py::object>(a);
    // Keeps the Python objects beside the converted values, because a failed conversion no longer
    // shows what was passed in.
    auto& orig = originals[ci];
    if (!f.is_numeric_array()) {
      values[ci] = wire_value(attr.ptr(), f.type);
      orig.push_back(attr);
      continue;
    }
    List elems;
    elems.reserve(static_cast<std::size_t>(f.array_length));
    orig.reserve(static_cast<std::size_t>(f.array_length));
    // Exact lists and tuples that are long enough are read directly. Subclasses may override
    // `__getitem__`, and short sequences must raise their own IndexError, so both take the indexed
    // path. Elements beyond array_length are ignored.
    const bool fast = (PyList_CheckExact(attr.ptr()) && PyList_GET_SIZE(attr.ptr()) >= f.array_length) ||
                      (PyTuple_CheckExact(attr.ptr()) && PyTuple_GET_SIZE(attr.ptr()) >= f.array_length);
    for (int i = 0; i < f.array_length; ++i) {
      py::object e;
      if (fast) {
        e = py::reinterpret_borrow<py::object>(PyList_CheckExact(attr.ptr()) ? PyList_GET_ITEM(attr.ptr(), i)
                                                                             : PyTuple_GET_ITEM(attr.ptr(), i));
      } else {
        py::int_ index(i);
        PyObject* item = PyObject_GetItem(attr.ptr(), index.ptr());
        if (!item) throw py::error_already_set();
        e = py::reinterpret_steal<py::object>(item);
      }
      elems.push_back(wire_value(e.ptr(), f.type));
      orig.push_back(std::move(e));
    }
    values[ci] = Value(std::move(elems));
  }
  Bytes payload;
  try {
    payload = pack_payload(def, values);
  } catch (const PackError& e) {
    // A negative field number means the error belongs to no single field, so there is no value to
    // replay.
    if (e.field() >= 0) {
      const FieldDef& f = def.fields[static_cast<std::size_t>(e.field())];
      // A scalar or character field has one original, at position 0, and reports a negative
      // element. An array error names the element that failed.
      const py::object& culprit = originals[static_cast<std::size_t>(e.field())][static_cast<std::size_t>(e.element() < 0 ? 0 : e.element())];
      // A 16-character field gives "<16s". A numeric array gives the letter of one element, since
      // the culprit is that element and not the whole list.
      std::string fmt = f.is_char() ? "<" + std::to_string(f.array_length) + "s" : std::string("<") + wire_letter(f.type);
      // The host's packer gives the exact error for this value.
      py::reinterpret_borrow<py::object>(st().struct_pack)(fmt, culprit);
    }
    // Normally the call above has already thrown. If it accepts the value, the PackError goes on
    // to the translator registered at module initialisation, which turns it into struct.error or
    // OverflowError.
    throw;
  }
  return py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// The result is a copy, so it stays valid if the Python object changes while lock_codec has let
// other threads run.
Bytes buffer_bytes(py::handle obj) {
  if (PyBytes_Check(obj.ptr()))
    return Bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr())),
                 reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr())) + PyBytes_GET_SIZE(obj.ptr()));
  if (!PyObject_CheckBuffer(obj.ptr()))
    throw py::type_error(std::string("a bytes-like object is required, not '") + Py_TYPE(obj.ptr())->tp_name + "'");
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
  const auto* p = static_cast<const std::uint8_t*>(info.ptr);
  // The buffer's size counts elements, not bytes: four 16-bit elements give 4 * 2 = 8 bytes.
  return Bytes(p, p + info.size * info.itemsize);
}

// Refuses non-integers and integers beyond 64 bits with the packer's own texts. Others are
// returned as they are, without narrowing.
std::int64_t byte_value(py::handle o) {
  Value v = PyLong_Check(o.ptr()) ? long_value(o.ptr()) : Value();
  if (!v.is_int()) throw PackError(std::string(kNotInteger));
  if (v.kind() == Value::Kind::BigInt) throw PackError(range_error_text('B', true));
  return v.as_int();
}

// The framing step on a Python message: header from the codec, checksum with crc_extra,
// signature when signing. The message's frame attributes change only on success.
py::object pack_frame_py(py::handle self, Codec& codec, py::handle crc_extra, py::handle payload, bool force) {
  const Keys& k = keys();
  py::object header = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), k.header));
  if (!header) throw py::error_already_set();
  Message tmp;
  // Only the message id is taken from the old header. The codec works on this temporary message,
  // whose completed header and checksum are copied back afterwards.
  tmp.header.msgId = py::getattr(header, k.msg_id).cast<std::int64_t>();
  Bytes body = buffer_bytes(payload);
  std::int64_t extra = byte_value(crc_extra);
  Bytes frame;
  {
    // The lock covers just the codec call. The Python arguments were converted before it, because
    // converting them can run Python code.
    Codec::Lock lock = lock_codec(codec);
    frame = codec.pack_frame(tmp, extra, std::move(body), force);
  }
  py::bytes out(reinterpret_cast<const char*>(frame.data()), frame.size());
  py::dict d = dict_of(self);
  // Stores the caller's payload object itself, so get_payload returns that same object and not a
  // copy.
  dset(d.ptr(), k.payload, payload.ptr());
  dset(d.ptr(), k.header, header_object(tmp.header).ptr());
  dset(d.ptr(), k.msgbuf, out.ptr());
  dset(d.ptr(), k.crc, py::int_(*tmp.crc).ptr());
  return out;
}

// Returns an owning object. A missing attribute leaves as the AttributeError already set by the
// lookup.
py::object get_attr(py::handle obj, PyObject* key) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), key);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// The direction depends on the input: str becomes UTF-8 bytes, while bytes and bytearray become
// str. Other types give "_XXX" and do not raise.
py::object to_string_py(py::handle s) {
  if (PyUnicode_Check(s.ptr())) {
    PyObject* b = PyUnicode_AsUTF8String(s.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(b);
  }
  const char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_Check(s.ptr())) {
    data = PyBytes_AS_STRING(s.ptr());
    len = PyBytes_GET_SIZE(s.ptr());
  } else if (PyByteArray_Check(s.ptr())) {
    data = PyByteArray_AS_STRING(s.ptr());
    len = PyByteArray_GET_SIZE(s.ptr());
  } else {
    return py::str("_XXX");
  }
  PyObject* t = PyUnicode_DecodeUTF8(data, len, "strict");
  // One invalid byte replaces the whole text by the marker; no part of it is kept.
  if (!t) {
    PyErr_Clear();
    return py::str("_XXX");
  }
  return py::reinterpret_steal<py::object>(t);
}

// Only bytes values are changed; numbers, lists and str pass through. Trailing NUL padding is
// removed after decoding, so b"ARM\0\0" becomes "ARM", while a NUL in front of other text stays.
py::object format_attr_py(py::handle self, py::handle field) {
  py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), field.ptr()));
  if (!v) throw py::error_already_set();
  if (!PyBytes_Check(v.ptr())) return v;
  py::object text = to_string_py(v);
  return text.attr("rstrip")(py::str(std::string(1, '\0')));
}

// format_attr of a message: the base implementation directly unless a class replaced it.
py::object call_format_attr(py::handle self, py::handle name) {
  // The lookup is on the class, so an override in a subclass counts but an attribute set on one
  // instance does not. The function comes back unbound, which is why self is passed explicitly
  // below.
  static PyObject* key = intern("format_attr");
  PyObject* f = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), key);
  if (!f) throw py::error_already_set();
  auto held = py::reinterpret_steal<py::object>(f);
  if (f == st().format_attr) return format_attr_py(self, name);
  return held(self, name);
}

// A fixed text, so the output does not show the length of the value either.
constexpr const char* kSecretText = "********";

// Builds text such as "HEARTBEAT {type : 2, autopilot : 3}", adding ", " after each field and
// cutting the last one off at the end.
py::str message_str(py::handle self) {
  const Keys& k = keys();
  const MessageDef* def = def_of_type(Py_TYPE(self.ptr()));
  py::object type = get_attr(self, k.type);
  std::string out = py::str(type).cast<std::string>() + " {";
  py::object names = get_attr(self, k.fieldnames);
  for (py::handle name : names) {
    std::string n = py::str(name);
    out += n + " : ";
    bool secret = false;
    // The secret mark belongs to the row, so a message without a row prints its values as they
    // are. Masking happens in this text form only; to_dict and to_json return the values.
    if (def) {
      int i = def->field_index(n);
      secret = i >= 0 && def->fields[static_cast<std::size_t>(i)].secret;
    }
    if (secret) out += kSecretText;
    else out += py::str(call_format_attr(self, name)).cast<std::string>();
    out += ", ";
  }
  out.resize(out.size() >= 2 ? out.size() - 2 : 0);
  out += "}";
  return py::str(out);
}

// Type, sequence number and sender must match before the fields are compared, so the same content
// sent twice with different sequence numbers is unequal. Payload, checksum, signature state and
// raw bytes play no part. An object without these getters raises AttributeError.
bool message_eq(py::handle self, py::handle other) {
  if (other.is_none()) return false;
  for (const char* getter : {"get_type", "get_seq", "get_src_system", "get_src_component"})
    if (self.attr(getter)().not_equal(other.attr(getter)())) return false;
  // Goes by the field names of self alone, and a field missing on the other side raises
  // AttributeError.
  for (py::handle name : get_attr(self, keys().fieldnames))
    if (call_format_attr(self, name).not_equal(call_format_attr(other, name))) return false;
  return true;
}

py::dict message_to_dict(py::handle self) {
  py::dict d;
  d["mavpackettype"] = get_attr(self, keys().type);
  for (py::handle name : get_attr(self, keys().fieldnames)) d[name] = call_format_attr(self, name);
  return d;
}

// pybind11 wraps functions marked is_method in an instancemethod object, because a builtin
// function does not bind self by itself. Those go through set_method, others are plain attributes.
void def_method(py::handle cls, const char* name, py::cpp_function f) {
  if (PyInstanceMethod_Check(f.ptr())) tarvik::bind::set_method(cls, name, f);
  else py::setattr(cls, name, f);
}

using tarvik::bind::def_init;

// Creates the function with its name and owning class but does not attach it; def_method or
// setattr does that.
template <typename F, typename... Extra>
py::cpp_function method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

// MAVLink_message: a plain class whose instances keep their state in __dict__.
py::object make_base_class(py::module_& m) {
  // Calls type(name, bases, namespace) as a Python class statement would, so instances are
  // ordinary objects with no C++ part, and their state can be written straight into the
  // dictionary.
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "MAVLink_message";
  ns["__doc__"] = "Base class of every MAVLink message object.";
  // Python clears `__hash__` by itself only when `__eq__` is in the namespace at creation. Here
  // `__eq__` is added later, so without this line instances would hash by identity while comparing
  // by content.
  ns["__hash__"] = py::none();
  py::object builtins_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = builtins_type("MAVLink_message", py::make_tuple(py::reinterpret_borrow<py::object>(
                                                        reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                                 ns);
  const Keys& k = keys();

  Signature base_sig;
  base_sig.where = "MAVLink_message.__init__";
  base_sig.names = {"msg_id", "name"};
  base_sig.required = 2;
  base_sig.counts_self = true;
  def_init(cls, [base_sig](py::handle self, const py::args& args, const py::kwargs& kwargs) {
    auto v = bind_call(base_sig, args, kwargs);
    init_base(dict_of(self).ptr(), py::cast<std::int64_t>(v[0]), v[1].ptr());
  }, tarvik::bind::text_signature("__init__", base_sig));
  def_method(cls, "format_attr", method(cls, "format_attr", [](py::object self, py::object field) {
               return format_attr_py(self, field);
             }, py::arg("field")));
  def_method(cls, "get_msgbuf", method(cls, "get_msgbuf", [](py::object self) -> py::object {
               py::object buf = get_attr(self, keys().msgbuf);
               // A bytearray is handed out itself, so changes made by the caller reach the
               // message. Bytes are copied anew per call, and None, the state before packing,
               // raises TypeError.
               if (PyByteArray_Check(buf.ptr())) return buf;
               PyObject* copy = PyByteArray_FromObject(buf.ptr());
               if (!copy) throw py::error_already_set();
               return py::reinterpret_steal<py::object>(copy);
             }));
  // A getter reads the attribute named by key and then, if sub is set, an attribute of that
  // result: get_seq reads `_header` and from it seq.
  struct Getter {
    const char* name;
    PyObject* key;
    PyObject* sub;
  };
  PyObject* sys = intern("srcSystem");
  PyObject* comp = intern("srcComponent");
  PyObject* seq = intern("seq");
  const Getter getters[] = {
      {"get_header", k.header, nullptr},      {"get_payload", k.payload, nullptr},
      {"get_crc", k.crc, nullptr},            {"get_fieldnames", k.fieldnames, nullptr},
      {"get_type", k.type, nullptr},          {"get_msg_id", k.header, k.msg_id},
      {"get_src_system", k.header, sys},      {"get_src_component", k.header, comp},
      {"get_seq", k.header, seq},             {"get_signed", k.is_signed, nullptr},
      {"get_link_id", k.link_id, nullptr},
  };
  for (const Getter& g : getters) {
    // Copied into locals for the capture, because the getters array is gone once this function
    // returns while the lambdas live on.
    PyObject* key = g.key;
    PyObject* sub = g.sub;
    def_method(cls, g.name, method(cls, g.name, [key, sub](py::object self) {
                 py::object v = get_attr(self, key);
                 return sub ? get_attr(v, sub) : v;
               }));
  }
  def_method(cls, "__str__", method(cls, "__str__", [](py::object self) { return message_str(self); }));
  // Looks `__eq__` up on the object, so a subclass that overrides equality gets a matching
  // inequality.
  def_method(cls, "__ne__", method(cls, "__ne__", [](py::object self, py::object other) {
               return !py::cast<bool>(self.attr("__eq__")(other));
             }));
  def_method(cls, "__eq__", method(cls, "__eq__", [](py::object self, py::object other) { return message_eq(self, other); }));
  def_method(cls, "to_dict", method(cls, "to_dict", [](py::object self) { return message_to_dict(self); }));
  // Calls to_dict through the object, so an override in a subclass also decides what the JSON
  // contains.
  def_method(cls, "to_json", method(cls, "to_json", [](py::object self) {
               return py::reinterpret_borrow<py::object>(st().json_dumps)(self.attr("to_dict")());
             }));
  def_method(cls, "sign_packet", method(cls, "sign_packet", [](py::object self, py::object mav) {
               // The frame must exist already: before packing `_msgbuf` is None and buffer_bytes
               // raises TypeError. Signing alters a private copy, which replaces `_msgbuf` only
               // once sign has returned.
               Codec& c = codec_of(mav);
               Bytes frame = buffer_bytes(get_attr(self, keys().msgbuf));
               {
                 Codec::Lock lock = lock_codec(c);
                 c.sign(frame);
               }
               dset(dict_of(self).ptr(), keys().msgbuf,
                    py::bytes(reinterpret_cast<const char*>(frame.data()), frame.size()).ptr());
             }, py::arg("mav")));
  // The general form, where the caller supplies checksum seed and payload. The dialect classes
  // replace it with a version that derives both from their row.
  def_method(cls, "pack", method(cls, "pack", [](py::object self, py::object mav, py::object crc_extra, py::object payload,
                                                 bool force_mavlink1) {
               return pack_frame_py(self, codec_of(mav), crc_extra, payload, force_mavlink1);
             }, py::arg("mav"), py::arg("crc_extra"), py::arg("payload"), py::arg("force_mavlink1") = false));
  def_method(cls, "__getitem__", method(cls, "__getitem__", [](py::object self, py::object key) -> py::object {
               // init_base and to_python_message both store None here, so indexing raises
               // IndexError until a container is assigned to `_instances`.
               py::object inst = get_attr(self, keys().instances);
               if (inst.is_none() || !py::cast<bool>(inst.attr("__contains__")(key))) {
                 PyErr_SetNone(PyExc_IndexError);
                 throw py::error_already_set();
               }
               return inst[key];
             }));
  return cls;
}

// Needs st().base and st().struct_cls to be set, and must run once per row in table order, because
// it appends to st().fieldnames.
py::object make_message_class(py::module_& m, const MessageDef& def) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = def.class_name;
  ns["__doc__"] = "MAVLink message " + def.name + ".";
  ns["id"] = def.id;
  ns["name"] = def.name;
  // fieldnames follows the constructor order and ordered the wire order. They hold the same names,
  // but an index into one is not valid for the other.
  py::list fieldnames, ordered, fieldtypes, orders, lengths, array_lengths;
  py::dict displays, enums, units;
  for (const FieldDef& f : def.fields) {
    fieldnames.append(f.name);
    fieldtypes.append(std::string(wire_type_name(f.type)));
    if (!f.enum_name.empty()) enums[py::str(f.name)] = f.enum_name;
    if (!f.unit.empty()) units[py::str(f.name)] = f.unit;
  }
  for (std::size_t w = 0; w < def.wire.size(); ++w) ordered.append(def.wire_field(w).name);
  for (int o : def.orders) orders.append(o);
  for (int l : def.lengths) lengths.append(l);
  for (int a : def.array_lengths) array_lengths.append(a);
  ns["fieldnames"] = fieldnames;
  ns["ordered_fieldnames"] = ordered;
  ns["fieldtypes"] = fieldtypes;
  ns["fielddisplays_by_name"] = displays;
  ns["fieldenums_by_name"] = enums;
  ns["fieldunits_by_name"] = units;
  ns["format"] = def.format;
  ns["native_format"] = py::bytes(def.native_format);
  ns["orders"] = orders;
  ns["lengths"] = lengths;
  ns["array_lengths"] = array_lengths;
  ns["crc_extra"] = static_cast<int>(def.crc_extra);
  // Compiled once per class, so a malformed format string fails at import and not at the first
  // message.
  ns["unpacker"] = py::reinterpret_borrow<py::object>(st().struct_cls)(def.format);
  ns["instance_field"] = py::none();
  ns["instance_offset"] = -1;
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      def.class_name, py::make_tuple(py::reinterpret_borrow<py::object>(st().base)), ns);
  // The extra reference keeps the list alive even if someone rebinds the class attribute.
  st().fieldnames.push_back(fieldnames.inc_ref().ptr());

  // The lambdas below keep this pointer for as long as the class exists, so the table rows must
  // neither move nor be destroyed.
  const MessageDef* d = &def;
  Signature sig = ctor_signature(def);
  def_init(cls, [d, sig](py::handle self, const py::args& args, const py::kwargs& kwargs) {
    init_message(self, *d, bind_call(sig, args, kwargs));
  }, tarvik::bind::text_signature("__init__", sig));
  def_method(cls, "pack", method(cls, "pack", [d](py::object self, py::object mav, bool force_mavlink1) {
               Codec& c = codec_of(mav);
               // Fields are read and packed before the codec is locked by pack_frame_py. A wrong
               // mav argument has already failed in codec_of, ahead of any field error.
               py::bytes payload = build_payload(self, *d);
               return pack_frame_py(self, c, py::int_(static_cast<int>(d->crc_extra)), payload, force_mavlink1);
             }, py::arg("mav"), py::arg("force_mavlink1") = false));
  return cls;
}

// --- codec --------------------------------------------------------------------------------

using CodecClass = py::class_<Codec, std::shared_ptr<Codec>>;
using SigningClass = py::class_<SigningState, std::shared_ptr<SigningState>>;

// Dictionary key behind the codec's property of the same name. A property takes precedence over
// the instance dictionary, so the stored entry is reached only through the property's own code.
PyObject* kSigningKey() {
  static PyObject* k = intern("signing");
  return k;
}

void bind_signing(py::module_& m) {
  // dynamic_attr gives instances a dictionary, which holds the callback attribute set below.
  SigningClass cls(m, "MAVLinkSigning", py::dynamic_attr(), "Signing state of a MAVLink codec.");
  cls.def(py::init([] { return std::make_shared<SigningState>(); }));
  // pybind11's own `__init__` creates the C++ object. The replacement must call it first, since
  // without it the properties would have no SigningState to work on.
  py::object raw_init = cls.attr("__init__");
  py::setattr(cls, "__init__", method(cls, "__init__", [raw_init](py::object self) {
                raw_init(self);
                dset(dict_of(self).ptr(), intern("allow_unsigned_callback"), Py_None);
              }));
  cls.def_property(
      "secret_key",
      [](const SigningState& s) -> py::object {
        if (!s.secret_key) return py::none();
        return py::bytes(*s.secret_key);
      },
      [](SigningState& s, py::object v) {
        // None removes the key. Any bytes-like object is copied into a string used as a byte
        // container, so later changes to a bytearray have no effect.
        if (v.is_none()) s.secret_key.reset();
        else {
          Bytes b = buffer_bytes(v);
          s.secret_key = std::string(b.begin(), b.end());
        }
      });
  cls.def_readwrite("timestamp", &SigningState::timestamp);
  cls.def_readwrite("link_id", &SigningState::link_id);
  // The setter takes any object and stores its truth value, so 1 or a non-empty list reads back as
  // True.
  cls.def_property(
      "sign_outgoing", [](const SigningState& s) { return s.sign_outgoing; },
      [](SigningState& s, py::object v) { s.sign_outgoing = py::cast<bool>(py::bool_(v)); });
  cls.def_property(
      "stream_timestamps",
      [](const SigningState& s) {
        // Each read builds a new dictionary. Changing an entry in it does not reach the codec; the
        // altered dictionary has to be assigned back.
        py::dict d;
        for (const auto& [key, ts] : s.stream_timestamps)
          d[py::make_tuple(std::get<0>(key), std::get<1>(key), std::get<2>(key))] = ts;
        return d;
      },
      [](SigningState& s, py::dict d) {
        // An assignment replaces the whole map and does not merge. Each key must be a tuple with
        // at least three integers.
        s.stream_timestamps.clear();
        for (auto item : d) {
          auto key = py::cast<py::tuple>(item.first);
          s.stream_timestamps[{key[0].cast<std::int64_t>(), key[1].cast<std::int64_t>(), key[2].cast<std::int64_t>()}] =
              item.second.cast<std::uint64_t>();
        }
      });
  cls.def_readwrite("sig_count", &SigningState::sig_count);
  cls.def_readwrite("badsig_count", &SigningState::badsig_count);
  cls.def_readwrite("goodsig_count", &SigningState::goodsig_count);
  cls.def_readwrite("unsigned_count", &SigningState::unsigned_count);
  cls.def_readwrite("reject_count", &SigningState::reject_count);
}

// Writes three entries per callback: for "send_callback" also "send_callback_args" and
// "send_callback_kwargs", the names send_py reads. A second registration overwrites the first.
void store_callback(py::object self, const char* prefix, py::object callback, py::args args, py::kwargs kwargs) {
  py::dict d = dict_of(self);
  std::string p(prefix);
  d[py::str(p)] = callback;
  d[py::str(p + "_args")] = args;
  d[py::str(p + "_kwargs")] = kwargs;
}

py::object send_py(py::object self, py::object mavmsg, py::object force_mavlink1) {
  Codec& c = codec_of(self);
  {
    // One lock spans packing and counting, so another thread cannot pack with the same sequence
    // number in between. The pack method locks the same codec again on this thread, which requires
    // a mutex that allows nested locking.
    Codec::Lock lock = lock_codec(c);
    // Called through Python, so a message class with its own pack method works. Only the length of
    // the result is used.
    py::object buf = mavmsg.attr("pack")(self, force_mavlink1);
    c.count_sent(py::len(buf));
  }
  // The lock is free again here, so the callback does not keep other threads waiting for the
  // codec.
  py::dict d = dict_of(self);
  py::object cb = d.contains("send_callback") ? py::object(d["send_callback"]) : py::object(py::none());
  if (py::bool_(cb)) {
    py::list call_args;
    // The message comes first, followed by the registered extras: after set_send_callback(f, 1,
    // x=2) the call is f(msg, 1, x=2).
    call_args.append(mavmsg);
    py::object extra = d.contains("send_callback_args") ? py::object(d["send_callback_args"]) : py::object(py::none());
    if (!extra.is_none())
      for (py::handle a : extra) call_args.append(a);
    py::object kw = d.contains("send_callback_kwargs") ? py::object(d["send_callback_kwargs"]) : py::object(py::none());
    PyObject* r = PyObject_Call(cb.ptr(), py::tuple(call_args).ptr(), kw.is_none() ? nullptr : kw.ptr());
    // A failing callback raises out of send, although the message has already been counted as
    // sent.
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
  return py::none();
}

// Adds an encoder and a sender for one row. The lambdas keep a pointer to the row, which must
// outlive the class.
void bind_encoders(CodecClass& cls, const MessageDef& def) {
  const MessageDef* d = &def;
  const std::string enc_name = def.lower_name + "_encode";
  const std::string send_name = def.lower_name + "_send";

  Signature enc;
  enc.where = "MAVLink." + enc_name;
  for (const ParamDef& p : def.encoder_params) enc.names.push_back(p.name);
  enc.required = enc.names.size();
  enc.counts_self = def.encoder_is_method;
  // Arguments arrive in encoder order and are moved to constructor order by ctor_index. With
  // indices 1 and 0, the arguments (a, b) become the values (b, a).
  auto build = [d](const std::vector<py::object>& given) {
    std::vector<py::object> values(d->fields.size());
    for (std::size_t i = 0; i < given.size(); ++i)
      values[static_cast<std::size_t>(d->encoder_params[i].ctor_index)] = given[i];
    return construct(*d, values);
  };
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  const std::string enc_doc = enc_name + "(" + joined(enc.names) + ")\n\nA new " + def.class_name +
                              " built from the field values, unchecked.";
  // Both forms can be called on an instance, so the sender below needs no distinction. The static
  // one can also be called on the class without a codec.
  if (def.encoder_is_method) {
    cls.def(enc_name.c_str(), [enc, build](py::object /*self*/, py::args args, py::kwargs kwargs) {
      return build(bind_call(enc, args, kwargs));
    }, py::doc(enc_doc.c_str()));
  } else {
    cls.def_static(enc_name.c_str(), [enc, build](py::args args, py::kwargs kwargs) {
      return build(bind_call(enc, args, kwargs));
    }, py::doc(enc_doc.c_str()));
  }

  Signature snd;
  snd.where = "MAVLink." + send_name;
  for (const ParamDef& p : def.sender_params) snd.names.push_back(p.name);
  snd.required = snd.names.size();
  // Added last and as the only optional parameter, which is why the sender finds it with
  // given.back().
  snd.names.push_back("force_mavlink1");
  snd.defaults.push_back(py::bool_(false));
  snd.counts_self = true;
  cls.def(send_name.c_str(), [d, snd, enc_name](py::object self, py::args args, py::kwargs kwargs) {
    std::vector<py::object> given = bind_call(snd, args, kwargs);
    // Fetched before the encoder runs, as Python evaluates self.send(self.x_encode(...)): a
    // missing send is reported ahead of an encoding error.
    py::object send = self.attr("send");
    // Hand each value to the encoder parameter that fills the same field.
    py::list enc_args;
    // Matches by constructor position, because the names and the order of the two parameter lists
    // may differ. The outer loop fixes the result in encoder order.
    for (const ParamDef& ep : d->encoder_params)
      for (std::size_t i = 0; i < d->sender_params.size(); ++i)
        if (d->sender_params[i].ctor_index == ep.ctor_index) enc_args.append(given[i]);
    // The encoder, like send, is looked up on self, so overrides in a Python subclass of the codec
    // are used.
    py::object msg = self.attr(enc_name.c_str())(*enc_args);
    py::dict kw;
    kw["force_mavlink1"] = given.back();
    send(msg, **kw);
    return py::none();
  }, py::doc((send_name + "(" + joined(snd.names) + "=False)\n\nEncode the message and hand it to send().").c_str()));
}

// The Python-side fields of a codec object, as MAVLink.__init__ sets them after the C++ codec.
void init_codec_fields(py::object self, py::object file) {
  // Also runs for codecs created in C++ when codec_object first wraps them. The "file" entry then
  // serves as the mark that these fields exist.
  py::dict d = dict_of(self);
  d["file"] = file;
  for (const char* name : {"callback", "callback_args", "callback_kwargs", "send_callback", "send_callback_args",
                           "send_callback_kwargs"})
    d[name] = py::none();
  // Each codec gets its own signing object. Assigning it through the property, and not through d,
  // also hands its SigningState to the C++ codec.
  py::object signing = py::module_::import("tarvik.orvo.mavlink").attr("MAVLinkSigning")();
  self.attr("signing") = signing;
  d["native"] = py::none();
  const char* layout_names[] = {"mav20_unpacker", "mav10_unpacker", "mav20_h3_unpacker", "mav_csum_unpacker",
                                "mav_sign_unpacker"};
  // Pairs each name with the layout at the same index; both arrays must change together.
  for (int i = 0; i < 5; ++i) d[layout_names[i]] = py::reinterpret_borrow<py::object>(st().layouts[i]);
  // The parser's comparison mode keeps the bytes it was given.
  if (codec_settings().native_testing) d["test_buf"] = py::bytearray();
}

void bind_codec(py::module_& m) {
  CodecClass cls(m, "MAVLink", py::dynamic_attr(), "MAVLink codec: sequence numbering, signing state, encoders and senders.");
  cls.def(py::init([](std::int64_t sys, std::int64_t comp) { return std::make_shared<Codec>(sys, comp); }));
  // The C++ constructor takes only the two ids. The wrapper accepts the longer argument list and
  // must call this one first, because the property setter in init_codec_fields needs an existing
  // Codec.
  py::object raw_init = cls.attr("__init__");
  py::setattr(cls, "__init__",
              method(cls, "__init__",
                     [raw_init](py::object self, py::object file, py::object src_system, py::object src_component,
                                py::object /*use_native*/) {
                       raw_init(self, src_system, src_component);
                       init_codec_fields(self, file);
                     },
                     py::arg("file"), py::arg("src_system") = 0, py::arg("src_component") = 0,
                     py::arg("use_native") = false));

  // Builds a property whose reads and writes each take the codec lock. A Python `codec.seq += 1`
  // is a read and a write under two separate locks, so it is not atomic.
  auto int_property = [&cls](const char* name, std::int64_t (Codec::*get)() const, void (Codec::*set)(std::int64_t)) {
    cls.def_property(
        name,
        [get](const Codec& c) {
          Codec::Lock lock = lock_codec(c);
          return (c.*get)();
        },
        [set](Codec& c, std::int64_t v) {
          Codec::Lock lock = lock_codec(c);
          (c.*set)(v);
        });
  };
  int_property("seq", &Codec::seq, &Codec::set_seq);
  int_property("srcSystem", &Codec::src_system, &Codec::set_src_system);
  int_property("srcComponent", &Codec::src_component, &Codec::set_src_component);
  cls.def_property_readonly("total_packets_sent", [](const Codec& c) {
    Codec::Lock lock = lock_codec(c);
    return c.total_packets_sent();
  });
  cls.def_property_readonly("total_bytes_sent", [](const Codec& c) {
    Codec::Lock lock = lock_codec(c);
    return c.total_bytes_sent();
  });
  cls.def_property(
      "signing",
      [](py::object self) -> py::object {
        // Prefers the stored Python object, which keeps its identity and its extra attributes such
        // as allow_unsigned_callback. The C++ pointer is the fallback while no entry has been
        // stored.
        py::dict d = dict_of(self);
        if (d.contains(kSigningKey())) return d[kSigningKey()];
        return py::cast(codec_of(self).signing());
      },
      [](py::object self, py::object value) {
        // The cast comes first, so a value of the wrong type changes nothing. Afterwards the codec
        // and the dictionary refer to the same SigningState.
        auto s = py::cast<std::shared_ptr<SigningState>>(value);
        Codec& c = codec_of(self);
        {
          Codec::Lock lock = lock_codec(c);
          c.set_signing(s);
        }
        dset(dict_of(self).ptr(), kSigningKey(), value.ptr());
      });

  cls.def("set_callback", [](py::object self, py::object callback, py::args args, py::kwargs kwargs) {
    store_callback(self, "callback", callback, args, kwargs);
  }, py::arg("callback"));
  cls.def("set_send_callback", [](py::object self, py::object callback, py::args args, py::kwargs kwargs) {
    store_callback(self, "send_callback", callback, args, kwargs);
  }, py::arg("callback"));
  cls.def("send", &send_py, py::arg("mavmsg"), py::arg("force_mavlink1") = false,
          "Pack the message, drop the bytes, advance the sequence number and count.");
  for (const MessageDef& def : all_messages()) bind_encoders(cls, def);
}

}  // namespace

// --- services for the other binding files ---------------------------------------------------

py::object struct_error() { return py::reinterpret_borrow<py::object>(st().struct_error); }

// Holds null until the module has been imported, so callers must make sure of that first.
py::object message_base_class() { return py::reinterpret_borrow<py::object>(st().base); }

// A header object outside pybind11's instance registry: nothing maps a C++ header back to its
// Python object, so the registry (one hash insert and erase per received message) buys nothing.
py::object header_object(const Header& h) {
  // Looked up once and cached. The first call must come after MAVLink_header is registered,
  // otherwise there is no type information to read.
  static PyTypeObject* const type = py::detail::get_type_info(typeid(Header))->type;
  // Allocates the Python object without running a constructor, so value pointer and holder are
  // filled in by hand below.
  PyObject* obj = py::detail::make_new_instance(type);
  if (!obj) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::object>(obj);
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  py::detail::value_and_holder v_h = inst->get_value_and_holder();
  auto holder = std::make_unique<Header>(h);
  v_h.value_ptr() = holder.get();
  // The holder's storage is raw memory, hence placement new. The type must be exactly the holder
  // MAVLink_header is registered with, which is pybind11's default unique_ptr.
  new (std::addressof(v_h.holder<std::unique_ptr<Header>>())) std::unique_ptr<Header>(std::move(holder));
  // Tells the deallocator to destroy the holder and with it the Header; without the flag the
  // unique_ptr's destructor would not run.
  v_h.set_holder_constructed();
  inst->owned = true;
  return owned;
}

// The reference is valid only while the Python object keeps the codec alive. An object of another
// type makes the cast throw.
Codec& codec_of(py::handle obj) { return py::cast<Codec&>(obj); }

py::object codec_object(std::shared_ptr<Codec> codec) {
  if (st().classes.empty()) py::module_::import("tarvik.orvo.mavlink");
  // pybind11 hands back the live Python object of a codec that has one.
  py::object self = py::cast(std::move(codec));
  // Only a codec that did not go through the Python `__init__` lacks this entry; for others the
  // fields are left untouched.
  if (!dict_of(self).contains("file")) init_codec_fields(self, py::none());
  return self;
}

// The uncontended case keeps the GIL. A thread that has to wait must give it up, because the
// holder may be running Python code, as send_py does, and would otherwise never finish. The GIL is
// taken back when release goes out of scope, with the lock already held.
Codec::Lock lock_codec(const Codec& c) {
  Codec::Lock lock(c.mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    tarvik::bind::GilRelease release;
    lock.lock();
  }
  return lock;
}

namespace {

// Gives a new reference, or null with the Python error set if the allocation fails.
PyObject* number_object(const WireNumber& n) {
  switch (n.kind) {
    case WireNumber::Kind::Int: return PyLong_FromLongLong(n.i);
    case WireNumber::Kind::UInt: return PyLong_FromUnsignedLongLong(n.u);
    case WireNumber::Kind::Float: return PyFloat_FromDouble(n.f);
  }
  return nullptr;
}

// A field's value as from_value gives it for what decode() reads (a new reference, or null
// with the error set).
PyObject* received_field(const FieldDef& f, const std::uint8_t* payload) {
  if (f.is_char()) {
    std::string_view text = received_text(f, payload);
    // Null for the error mode means strict decoding, so invalid UTF-8 raises instead of giving
    // "_XXX".
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  }
  const std::uint8_t* p = payload + f.offset;
  // Length 0 marks a scalar. An array of length 1 still becomes a list with one element.
  if (f.array_length == 0) return number_object(read_number(f.type, p));
  PyObject* list = PyList_New(f.array_length);
  if (!list) return nullptr;
  const int width = wire_width(f.type);
  for (int i = 0; i < f.array_length; ++i) {
    // Elements lie back to back: in a 16-bit array at offset 4, element 3 is read from byte 4 + 3
    // * 2 = 10.
    PyObject* item = number_object(read_number(f.type, p + i * width));
    if (!item) {
      // Slots not filled yet are null, which list deallocation tolerates, so releasing the partial
      // list is enough.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to item, so there is no matching decrement.
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

}  // namespace

// The way back is from_python_message. Importing on demand lets C++ code call this before any
// Python code has loaded the module.
py::object to_python_message(const Message& m) {
  if (st().classes.empty()) py::module_::import("tarvik.orvo.mavlink");
  const Keys& k = keys();
  py::object obj = new_instance(m.def ? st().classes[def_index(*m.def)] : st().base);
  // Straight onto the instance, in the order every message of the row uses: the host keeps
  // the values beside the keys its class shares, without a dict of their own.
  PyObject* o = obj.ptr();
  // Does not take over the value, so it suits shared objects such as None. Newly created objects
  // go through set_new, which releases its own reference and treats null as a Python error already
  // set.
  auto set = [o](PyObject* key, PyObject* value) {
    if (PyObject_GenericSetAttr(o, key, value) < 0) throw py::error_already_set();
  };
  auto set_new = [&set](PyObject* key, PyObject* value) {
    if (!value) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(value);
    set(key, value);
  };
  auto set_bytes = [&](PyObject* key, const std::optional<Bytes>& b, bool mutable_array) {
    if (!b) return set(key, Py_None);
    const char* p = reinterpret_cast<const char*>(b->data());
    auto n = static_cast<Py_ssize_t>(b->size());
    set_new(key, mutable_array ? PyByteArray_FromStringAndSize(p, n) : PyBytes_FromStringAndSize(p, n));
  };
  // False also for a message that has a row but goes under another type name; it keeps the class
  // of its row while `_type` shows the other name.
  const bool own_row = m.def && m.pseudo_type.empty();
  set_new(k.header, header_object(m.header).release().ptr());
  set_bytes(k.payload, m.payload, false);
  // A decoded message carries a bytearray, another one bytes. from_python_message tells the two
  // apart by that type.
  set_bytes(k.msgbuf, m.msgbuf, m.decoded);
  if (m.crc) set_new(k.crc, PyLong_FromLongLong(*m.crc));
  else set(k.crc, Py_None);
  if (m.def) set(k.fieldnames, st().fieldnames[def_index(*m.def)]);
  else set_new(k.fieldnames, PyList_New(0));
  if (own_row) set(k.type, st().names[def_index(*m.def)]);
  else set_new(k.type, PyUnicode_FromStringAndSize(m.type().data(), static_cast<Py_ssize_t>(m.type().size())));
  set(k.is_signed, m.is_signed ? Py_True : Py_False);
  if (m.link_id) set_new(k.link_id, PyLong_FromLongLong(*m.link_id));
  else set(k.link_id, Py_None);
  set(k.instances, Py_None);
  set(k.instance_field, Py_None);
  // Plain base objects end here without `_instance_offset`, just as init_base leaves them.
  if (!m.def) return obj;
  set(k.instance_offset, st().minus_one);
  const auto& fk = field_keys(*m.def);
  if (own_row && m.fields.empty() && m.payload && !m.def->fields.empty()) {
    // Decoded without field values: read straight from the payload.
    std::array<std::uint8_t, 256> room;
    // The returned pointer may refer to room, so room has to stay alive until the last field has
    // been read.
    const std::uint8_t* payload = full_payload(*m.def, *m.payload, room);
    for (std::size_t i = 0; i < fk.size(); ++i) set_new(fk[i], received_field(m.def->fields[i], payload));
    return obj;
  }
  // Bounded by both lengths: if fewer values were decoded than the row has fields, the remaining
  // attributes stay unset.
  for (std::size_t i = 0; i < m.fields.size() && i < fk.size(); ++i)
    set_new(fk[i], tarvik::bind::from_value(m.fields[i]).release().ptr());
  return obj;
}

Message from_python_message(py::handle obj) {
  const Keys& k = keys();
  Message m;
  m.def = def_of_type(Py_TYPE(obj.ptr()));
  py::object header = get_attr(obj, k.header);
  // A genuine header is copied whole. From any other object only msgId is read, and the remaining
  // header fields keep their defaults.
  if (py::isinstance<Header>(header)) m.header = header.cast<Header>();
  else m.header.msgId = py::getattr(header, k.msg_id).cast<std::int64_t>();
  if (m.def) {
    m.fields.resize(m.def->fields.size());
    const auto& fk = field_keys(*m.def);
    for (std::size_t i = 0; i < fk.size(); ++i) {
      py::object v = get_attr(obj, fk[i]);
      // A field that cannot be converted keeps its default Value, so one odd attribute does not
      // prevent the whole conversion. A missing attribute still raises, since it is read before
      // the try.
      try {
        m.fields[i] = tarvik::bind::to_value(v);
      } catch (const py::error_already_set&) {
        PyErr_Clear();
      } catch (const std::exception&) {
      }
    }
  } else {
    // Without a row, the type text is the only thing that names the message.
    m.pseudo_type = py::str(get_attr(obj, k.type));
  }
  auto opt_bytes = [&](PyObject* key) -> std::optional<Bytes> {
    py::object v = get_attr(obj, key);
    // None and an absent value correspond in both directions, while an empty bytes object stays
    // present with length 0.
    if (v.is_none()) return std::nullopt;
    return buffer_bytes(v);
  };
  m.payload = opt_bytes(k.payload);
  m.msgbuf = opt_bytes(k.msgbuf);
  m.decoded = PyByteArray_Check(get_attr(obj, k.msgbuf).ptr());
  py::object crc = get_attr(obj, k.crc);
  if (!crc.is_none()) m.crc = crc.cast<std::int64_t>();
  m.is_signed = py::bool_(get_attr(obj, k.is_signed));
  py::object link = get_attr(obj, k.link_id);
  if (!link.is_none()) m.link_id = link.cast<std::int64_t>();
  return m;
}

}  // namespace tarvik::orvo::mavlink::bind

TARVIK_PY_MODULE(orvo_mavlink, "tarvik.orvo.mavlink", m) {
  namespace mv = tarvik::orvo::mavlink;
  namespace mb = tarvik::orvo::mavlink::bind;
  // The order below matters: the struct objects, the names and the base class must be stored
  // before the message classes are built from them.
  mb::State& s = mb::st();
  py::module_ struct_mod = py::module_::import("struct");
  // Gives up ownership without decrementing, so the object stays alive for as long as State points
  // to it.
  auto keep = [](py::object o) { return o.release().ptr(); };
  s.struct_error = keep(struct_mod.attr("error"));
  s.struct_pack = keep(struct_mod.attr("pack"));
  s.struct_cls = keep(struct_mod.attr("Struct"));
  s.json_dumps = keep(py::module_::import("json").attr("dumps"));
  s.empty_tuple = py::tuple().inc_ref().ptr();
  // In order these take 10, 6, 3, 2 and 6 bytes; the first is c + 6 B + H + B = 1 + 6 + 2 + 1.
  const char* layouts[] = {"<cBBBBBBHB", "<cBBBBB", "BBB", "<H", "<IH"};
  for (int i = 0; i < 5; ++i) s.layouts[i] = keep(struct_mod.attr("Struct")(layouts[i]));

  // A value that does not fit its layout is the host's struct.error (OverflowError for a float
  // beyond single precision).
  py::register_exception_translator([](std::exception_ptr p) {
    // Other exceptions leave this block uncaught, and pybind11 then offers them to the next
    // translator. The lambda captures nothing and therefore fetches the State through st().
    try {
      if (p) std::rethrow_exception(p);
    } catch (const mv::PackError& e) {
      PyErr_SetString(e.overflow() ? PyExc_OverflowError : mb::st().struct_error, e.what());
    }
  });

  m.doc() = "MAVLink version 1 codec of the drone's dialect.";
  py::module_ crc = py::module_::import("tarvik.system.mavcrc");
  m.attr("x25crc") = crc.attr("x25crc");
  m.attr("crc16tab") = crc.attr("crc16tab");

  m.attr("WIRE_PROTOCOL_VERSION") = "1.0";
  m.attr("PROTOCOL_MARKER_V1") = static_cast<int>(mv::kMarkerV1);
  m.attr("PROTOCOL_MARKER_V2") = static_cast<int>(mv::kMarkerV2);
  m.attr("HEADER_LEN_V1") = mv::kHeaderLenV1;
  m.attr("HEADER_LEN_V2") = mv::kHeaderLenV2;
  m.attr("MAVLINK_SIGNATURE_BLOCK_LEN") = mv::kSignatureBlockLen;
  m.attr("MAVLINK_IFLAG_SIGNED") = mv::kIFlagSigned;

  const mv::CodecSettings& settings = mv::codec_settings();
  // Copied at import, so rebinding the module attribute later does not change codec_settings(),
  // which init_codec_fields reads again for each codec.
  m.attr("native_testing") = settings.native_testing;
  // A configured value appears as text and the default as the integer 1, so Python code can meet
  // either type.
  if (settings.ignore_crc) m.attr("MAVLINK_IGNORE_CRC") = py::str(*settings.ignore_crc);
  else m.attr("MAVLINK_IGNORE_CRC") = 1;

  m.def("to_string", &mb::to_string_py, py::arg("s"), "Text of a received byte string; \"_XXX\" when it is not UTF-8.");

  // The default holder has to stay, because header_object constructs exactly that holder by hand.
  py::class_<mv::Header>(m, "MAVLink_header", "Header record of one MAVLink frame.")
      .def(py::init([](std::int64_t msg_id, std::int64_t incompat_flags, std::int64_t compat_flags, std::int64_t mlen,
                       std::int64_t seq, std::int64_t src_system, std::int64_t src_component) {
             return mv::Header{msg_id, incompat_flags, compat_flags, mlen, seq, src_system, src_component};
           }),
           py::arg("msg_id"), py::arg("incompat_flags") = 0, py::arg("compat_flags") = 0, py::arg("mlen") = 0,
           py::arg("seq") = 0, py::arg("src_system") = 0, py::arg("src_component") = 0)
      .def_readwrite("mlen", &mv::Header::mlen)
      .def_readwrite("seq", &mv::Header::seq)
      .def_readwrite("srcSystem", &mv::Header::srcSystem)
      .def_readwrite("srcComponent", &mv::Header::srcComponent)
      .def_readwrite("msgId", &mv::Header::msgId)
      .def_readwrite("incompat_flags", &mv::Header::incompat_flags)
      .def_readwrite("compat_flags", &mv::Header::compat_flags)
      .def(
          "pack",
          [](const mv::Header& h, bool /*force_mavlink1*/) {
            auto b = h.pack();
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
          },
          py::arg("force_mavlink1") = false);

  s.minus_one = keep(py::int_(-1));
  for (const mv::MessageDef& def : mv::all_messages()) s.names.push_back(keep(py::str(def.name)));
  py::object base = mb::make_base_class(m);
  s.base = base.inc_ref().ptr();
  // Taken right after the class is built, before Python code can assign another function to it.
  s.format_attr = keep(base.attr("format_attr"));
  m.attr("MAVLink_message") = base;

  for (const mv::IdConstant& c : mv::id_constants()) m.attr(std::string(c.name).c_str()) = c.value;

  py::dict map;
  // Each pass appends one class here and one name list inside make_message_class, which keeps both
  // vectors aligned with the table.
  for (const mv::MessageDef& def : mv::all_messages()) {
    py::object cls = mb::make_message_class(m, def);
    s.classes.push_back(cls.inc_ref().ptr());
    // The type's address can serve as key because the reference kept above prevents it from being
    // freed and reused by another type.
    s.defs[reinterpret_cast<PyTypeObject*>(cls.ptr())] = &def;
    m.attr(def.class_name.c_str()) = cls;
    // Should two rows share an id, the later one replaces the earlier in the map; both classes
    // still exist under their own names.
    map[py::int_(def.id)] = cls;
  }
  m.attr("mavlink_map") = map;

  mb::bind_signing(m);
  mb::bind_codec(m);
}
