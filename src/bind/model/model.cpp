// tarvik._model: the root of the model classes (BaseModel and its methods), the validation error
// and the module itself. The layer's parts: model_tables.cpp (class tables and the class
// factory), model_subclass.cpp (fields and settings of Python subclasses), model_validate.cpp
// (validation and construction), model_copy.cpp (copies), model_dump.cpp (dump, hash,
// equality, repr, plain values).
#include "bind/model/model.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bind/model/model_layer.hpp"
#include "bind/model/depth.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/typed.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::bind::model::layer {

Globals* g = nullptr;

// The FieldInfo of a pybind11 instance, or null while it holds none (made by __new__ alone).
const FieldInfo* constructed_field_info(PyObject* self) {
  py::detail::value_and_holder vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  return vh.holder_constructed() ? static_cast<const FieldInfo*>(vh.value_ptr()) : nullptr;
}

Globals& globals() {
  if (!g) py::module_::import("tarvik._model");
  return *g;
}

const tm::Schema& root_schema() {
  static const tm::Schema s{"BaseModel", false, {}, {}};
  return s;
}

bool instance_of(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The instance a root method is called on: a model (by its real type, which the methods read
// its table and __dict__ from), else the TypeError a method descriptor gives. Called unbound on
// another object (a class included, whose __dict__ is its namespace) nothing of it is touched.
void require_model(py::handle self, const char* method) {
  if (PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(globals().root.ptr()))) return;
  throw py::type_error(std::string("descriptor '") + method + "' for 'BaseModel' objects doesn't apply to a '" +
                       Py_TYPE(self.ptr())->tp_name + "' object");
}

// A class a root class method or the layer's tables are asked for: a model class, else a
// TypeError (resolving another class's fields would write into its namespace).
void require_model_class(py::handle cls, const char* what) {
  if (PyType_Check(cls.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                   reinterpret_cast<PyTypeObject*>(globals().root.ptr())))
    return;
  throw py::type_error(std::string(what) + " needs a subclass of BaseModel, not " + describe_py(cls));
}

std::string class_name(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

// The repr of `v` with the texts inside it masked as they came, before the repr escapes them: a
// str, bytes or bytearray, and the exact lists, tuples and dicts holding them, kMaskDepth deep;
// any other value by its own repr, masked with its escapes read. Written as far as `room` bytes
// (the message shows no more); no code of the value runs but the reprs its repr would call.
constexpr int kMaskDepth = 8;

std::string repr_text(PyObject* o) {
  std::string r;
  PyObject* s = PyObject_Repr(o);
  if (s) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) r.assign(u, static_cast<std::size_t>(n));
    Py_DECREF(s);
  } else {
    r = "...";  // its repr failed
  }
  PyErr_Clear();
  return r;
}

// The text of a str or bytes name (empty for anything else).
std::string name_text(PyObject* o) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    if (u) return std::string(u, static_cast<std::size_t>(n));
    PyErr_Clear();
  } else if (PyBytes_Check(o)) {
    return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  }
  return {};
}

// Whether the value under a key is a secret the text of the key's repr may hide from the
// masker: a name with blanks around it ("'Password '"), a tuple of names holding a secret one
// ("('password',)", a named tuple's too, a frozenset's), or any pair of a values view, whose
// names its repr does not show. The masker's own rules hold: a name about the secret keeps what
// it tells, "token" an integer.
bool hidden_pair(PyObject* key, PyObject* value) {
  if (PyTuple_Check(key)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
      if (hidden_pair(PyTuple_GET_ITEM(key, i), value)) return true;
    return false;
  }
  if (PyFrozenSet_Check(key)) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(key));
    if (!it) PyErr_Clear();
    while (it) {
      py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
      if (!item) break;
      if (hidden_pair(item.ptr(), value)) return true;
    }
    PyErr_Clear();
    return false;
  }
  const std::string raw = name_text(key);
  return hidden_value(tm::trimmed_name(raw), value);
}

// The text the name rule judges a value by: a str's own, the repr of a number or of a missing
// value ("None", "False", kept by its name's rule); empty for any other value.
std::string judged_text(PyObject* value) {
  if (PyUnicode_Check(value)) return name_text(value);
  if (((PyLong_CheckExact(value) || PyFloat_CheckExact(value)) && !PyBool_Check(value)) || value == Py_None ||
      value == Py_False)
    return repr_text(value);
  return {};
}

bool hidden_value(std::string_view name, PyObject* value) {
  if (name.empty() || !tarvik::secrets::is_secret_name(name)) return false;
  const std::string text = judged_text(value);
  if (tarvik::secrets::is_sequence_token(name) && PyLong_CheckExact(value)) {  // the command's token
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    PyErr_Clear();
    if (!overflow && n >= 0 && n <= 0xFFFFFFFFLL) return false;
  }
  return tarvik::secrets::hidden_under(name, text);
}

// A hidden value as the masker writes one in a repr: '***' for a text, b'***' for bytes.
void hidden_into(std::string& out, PyObject* value) {
  const std::string mask(tarvik::secrets::kRedacted);
  out += PyUnicode_Check(value) ? "'" + mask + "'" : PyBytes_Check(value) ? "b'" + mask + "'" : mask;
}

// Whether the key's repr shows its name to the masker as a plain key would (a str or bytes
// subclass, an Enum's member, may write another repr).
bool plain_key(PyObject* key) {
  if (!PyUnicode_CheckExact(key) && !PyBytes_CheckExact(key)) return false;
  const std::string raw = name_text(key);
  return tm::trimmed_name(raw).size() == raw.size();
}

void masked_repr_into(std::string& out, PyObject* o, int depth, std::size_t room);

// A dict's pair, its value hidden when the key's form keeps its secret name from the masker.
void pair_into(std::string& out, PyObject* key, PyObject* value, int depth, std::size_t room, bool shows_key) {
  if (shows_key) {
    masked_repr_into(out, key, depth - 1, room);
    out += ": ";
  }
  if ((!shows_key || !plain_key(key)) && hidden_pair(key, value)) hidden_into(out, value);
  else masked_repr_into(out, value, depth - 1, room);
}

// The dict a view reads: the one object the view refers to, as gc.get_referents gives it (the
// view's `mapping` is a proxy whose items() would run the dict's own, perhaps overridden,
// method). None when that is not one dict.
py::object viewed_dict(PyObject* view) {
  static PyObject* get_referents =  // kept for the process
      py::object(py::module_::import("gc").attr("get_referents")).release().ptr();
  PyObject* refs = PyObject_CallOneArg(get_referents, view);
  if (!refs) {
    PyErr_Clear();
    return py::none();
  }
  py::object held = py::reinterpret_steal<py::object>(refs);
  if (!PyList_Check(refs) || PyList_GET_SIZE(refs) != 1 || !PyDict_Check(PyList_GET_ITEM(refs, 0))) return py::none();
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(refs, 0));
}

// The first 64 (key, value) pairs of a dict, held while their reprs run.
py::list first_pairs(PyObject* d) {
  py::list pairs;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (py::len(pairs) < 64 && PyDict_Next(d, &pos, &key, &value))
    pairs.append(py::make_tuple(py::handle(key), py::handle(value)));
  return pairs;
}

// dict_values and dict_items of a dict of any kind (defaultdict, OrderedDict's odict_values
// too): their values read beside their keys, in the dict's own storage order.
bool dict_view_into(std::string& out, PyObject* o, int depth, std::size_t room) {
  const bool values = PyObject_TypeCheck(o, &PyDictValues_Type), items = PyObject_TypeCheck(o, &PyDictItems_Type);
  if (!values && !items) return false;
  if (depth <= 0) return false;
  py::object held = viewed_dict(o);
  if (held.is_none()) return false;
  PyObject* d = held.ptr();
  py::list pairs = first_pairs(d);
  out += Py_TYPE(o)->tp_name;
  out += "([";
  bool first = true;
  for (py::handle kv : pairs) {
    if (out.size() > room) return true;
    if (!first) out += ", ";
    first = false;
    PyObject* k = PyTuple_GET_ITEM(kv.ptr(), 0);
    PyObject* v = PyTuple_GET_ITEM(kv.ptr(), 1);
    if (values) {
      pair_into(out, k, v, depth, room, false);
    } else {
      out += '(';
      masked_repr_into(out, k, depth - 1, room);
      out += ", ";
      if (!plain_key(k) && hidden_pair(k, v)) hidden_into(out, v);
      else masked_repr_into(out, v, depth - 1, room);
      out += ')';
    }
  }
  if (PyDict_GET_SIZE(d) > 64) out += ", ...";
  out += "])";
  return true;
}

void masked_repr_into(std::string& out, PyObject* o, int depth, std::size_t room) {
  if (out.size() > room) return;
  // A value nested deeper than a description goes is cut there, before its repr runs.
  const bool walked = PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o) ||
                      PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o);
  if (!walked && tarvik::bind::nesting_of(o) != tarvik::bind::Nesting::Shown) {
    out += "...";
    return;
  }
  if (PyUnicode_CheckExact(o)) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    std::optional<std::string> m;
    if (u) m = tarvik::secrets::masked_secrets(std::string_view(u, static_cast<std::size_t>(n)));
    PyErr_Clear();
    if (m) {
      py::object t = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(m->data(), static_cast<Py_ssize_t>(m->size()), "surrogatepass"));
      PyErr_Clear();
      if (t) {
        out += repr_text(t.ptr());
        return;
      }
    }
    out += u ? repr_text(o) : tarvik::secrets::masked_repr(repr_text(o));
    return;
  }
  if (dict_view_into(out, o, depth, room)) return;
  if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
    const bool array = PyByteArray_CheckExact(o);
    const std::string_view b = array ? std::string_view(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)))
                                     : std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    std::optional<std::string> m = tarvik::secrets::masked_bytes(b);
    py::object t;
    if (m)
      t = py::reinterpret_steal<py::object>(array ? PyByteArray_FromStringAndSize(m->data(), static_cast<Py_ssize_t>(m->size()))
                                                  : PyBytes_FromStringAndSize(m->data(), static_cast<Py_ssize_t>(m->size())));
    PyErr_Clear();
    out += repr_text(t ? t.ptr() : o);
    return;
  }
  const bool list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o), dict = PyDict_CheckExact(o);
  if (depth <= 0 && (list || tuple || dict) && tarvik::bind::nesting_of(o) != tarvik::bind::Nesting::Shown) {
    out += list ? "[...]" : tuple ? "(...)" : "{...}";
    return;
  }
  if (depth <= 0 || !(list || tuple || dict)) {
    out += tarvik::secrets::masked_repr(repr_text(o));
    return;
  }
  // Held while its items are written (a repr of an item may change the container).
  py::object self = py::reinterpret_borrow<py::object>(o);
  if (dict) {
    out += '{';
    bool first = true;
    for (py::handle kv : first_pairs(o)) {
      if (out.size() > room) return;
      if (!first) out += ", ";
      first = false;
      pair_into(out, PyTuple_GET_ITEM(kv.ptr(), 0), PyTuple_GET_ITEM(kv.ptr(), 1), depth, room, true);
    }
    out += '}';
    return;
  }
  // The first items, held (no more fit in the message): a list's own may change under a repr.
  constexpr Py_ssize_t kShownItems = 64;
  py::object first = py::reinterpret_steal<py::object>(PySequence_GetSlice(o, 0, kShownItems));
  py::object items = first ? py::reinterpret_steal<py::object>(PySequence_Tuple(first.ptr())) : py::object();
  if (!items) {
    PyErr_Clear();
    out += tarvik::secrets::masked_repr(repr_text(o));
    return;
  }
  out += list ? '[' : '(';
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  // A pair of two ("[('Password ', 'x')]" from parse_qsl, "(('password',), 'x')" from a dict's
  // items): its value read beside its key, as a dict's is.
  if (n == 2) {
    PyObject* k = PyTuple_GET_ITEM(items.ptr(), 0);
    PyObject* v = PyTuple_GET_ITEM(items.ptr(), 1);
    if (!plain_key(k) && hidden_pair(k, v)) {
      masked_repr_into(out, k, depth - 1, room);
      out += ", ";
      hidden_into(out, v);
      out += list ? ']' : ')';
      return;
    }
  }
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (out.size() > room) return;
    if (k) out += ", ";
    masked_repr_into(out, PyTuple_GET_ITEM(items.ptr(), k), depth - 1, room);
  }
  if (n == kShownItems && PySequence_Size(o) > kShownItems) {
    out += ", ...";
    return;
  }
  PyErr_Clear();
  if (tuple && n == 1) out += ',';
  out += list ? ']' : ')';
}

std::string masked_pairs_repr(py::handle v) {
  std::string r;
  masked_repr_into(r, v.ptr(), kMaskDepth, std::string::npos / 4);
  return tarvik::secrets::masked_repr(r);
}

std::string masked_field_repr(std::string_view name, py::handle v) {
  std::string out;
  if (hidden_value(name, v.ptr())) {
    hidden_into(out, v.ptr());
    return out;
  }
  // The whole repr (a repr's error raised as it is), a text masked as it came.
  py::object shown = py::reinterpret_borrow<py::object>(v);
  if (PyUnicode_CheckExact(v.ptr())) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!u) PyErr_Clear();  // a lone surrogate: its repr is masked below
    else if (std::optional<std::string> m = tarvik::secrets::masked_secrets(std::string_view(u, static_cast<std::size_t>(n)))) {
      PyObject* t = PyUnicode_DecodeUTF8(m->data(), static_cast<Py_ssize_t>(m->size()), "surrogatepass");
      if (!t) throw py::error_already_set();
      return py::repr(py::reinterpret_steal<py::object>(t)).cast<std::string>();
    } else {
      return py::repr(v).cast<std::string>();
    }
  }
  PyObject* r = PyObject_Repr(shown.ptr());
  if (!r) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(r);
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(r, &n);
  if (!u) throw py::error_already_set();
  return tarvik::secrets::masked_repr(std::string_view(u, static_cast<std::size_t>(n)));
}

// "<type> <repr>" of a Python value, for messages.
std::string describe_py(py::handle v) {
  // Texts masked as they came, then written as their repr; cut after.
  std::string r;
  masked_repr_into(r, v.ptr(), kMaskDepth, 64);
  // Then the whole: a value under a secret name in the pairs it holds ("{'password': '***'}",
  // "[('api_key', '***')]"), whatever their keys' types.
  r = tarvik::secrets::masked_repr(r);
  return std::string(Py_TYPE(v.ptr())->tp_name) + " " + tm::cut_description(r);
}

std::string describe_py(const tm::Field& f, py::handle v) {
  if (!tarvik::secrets::hidden_under(f.name, judged_text(v.ptr()))) return describe_py(v);
  return std::string(Py_TYPE(v.ptr())->tp_name) + " " + std::string(tarvik::secrets::kRedacted);
}

py::object instance_dict(py::handle self) {
  PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

py::object fields_set_of(py::handle self) {
  PyObject* r = PyObject_GenericGetAttr(self.ptr(), globals().fields_set_name.ptr());
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::set();
  }
  return py::reinterpret_steal<py::object>(r);
}

// New containers (pybind11's dict(obj)/set(obj) would share an existing one).
py::object copy_dict(py::handle d) {
  PyObject* r = PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr()) : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), d.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object copy_set(py::handle s) {
  PyObject* r = PySet_New(s.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void store(py::handle self, py::handle values, py::handle fields_set) {
  py::object d = instance_dict(self);
  PyDict_Clear(d.ptr());
  if (PyDict_Update(d.ptr(), values.ptr()) < 0) throw py::error_already_set();
  if (PyObject_GenericSetAttr(self.ptr(), globals().fields_set_name.ptr(), fields_set.ptr()) < 0)
    throw py::error_already_set();
}

void define_root(py::module_& m) {
  Globals& G = *g;
  auto* info = new Info();
  py::object table = new_table(info);
  info->schema = &root_schema();
  info->layout = py::dict();
  py::dict ns;
  ns["__module__"] = "tarvik._model";
  ns["__qualname__"] = "BaseModel";
  ns["__doc__"] = "Root of the typed models: fields from a table, validated at construction.";
  ns["__slots__"] = py::make_tuple("__dict__", "__weakref__", "__fields_set__");
  ns["model_config"] = py::dict();
  ns["model_fields"] = py::dict();
  ns["__model_schema__"] = table;
  py::object root = py::module_::import("builtins").attr("type")("BaseModel", py::make_tuple(), ns);
  G.root = root;
  claim(info, root);

  // Not named "__init__"/"__setstate__": pybind11 would take them for constructors of its own.
  bind::set_method(root, "__init__", py::cpp_function(
      [](py::object self, py::args args, py::kwargs kwargs) {
        require_model(self, "__init__");
        py::handle cls = type_of(self);
        if (!args.empty())
          throw py::type_error(class_name(cls) + "() takes keyword arguments only");
        const Info& info = info_of_class(cls);
        Owned given(info.slots.size());
        if (!given_from_dict(info, kwargs.ptr(), given.data())) throw py::error_already_set();
        Issues issues;
        PyObject* out = finish(assemble(info, cls, given.data(), issues, self.ptr()), issues, cls);
        if (!out) throw py::error_already_set();
        Py_DECREF(out);
      },
      py::name("init"), py::is_method(root)));

  def_classmethod(root, "__init_subclass__", [](py::object cls, py::kwargs kwargs) {
    require_model_class(cls, "__init_subclass__");
    add_subclass_fields(cls);
    PyObject* base_hook = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__init_subclass__");
    if (!base_hook) throw py::error_already_set();
    py::object hook = py::reinterpret_steal<py::object>(base_hook);
    hook(**kwargs);
  });

  def_method(root, "__setattr__", [](py::object self, py::object name, py::object value) {
    require_model(self, "__setattr__");
    py::handle cls = type_of(self);
    guarded(cls, [&] {
      const Info& info = info_of_class(cls);
      std::string n = py::str(name).cast<std::string>();
      if (info.schema->frozen) throw tm::ValidationError({n}, "instance is frozen");
      if (!info.find(name)) throw tm::ValidationError({n}, "no such field");
      // Assignment is not validated again.
      py::object d = instance_dict(self);
      if (PyDict_SetItem(d.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
      py::object names = copy_set(fields_set_of(self));  // shared between instances
      if (PySet_Add(names.ptr(), name.ptr()) < 0) throw py::error_already_set();
      if (PyObject_GenericSetAttr(self.ptr(), globals().fields_set_name.ptr(), names.ptr()) < 0)
        throw py::error_already_set();
    });
  });

  def_method(root, "__delattr__", [](py::object self, py::object name) {
    require_model(self, "__delattr__");
    py::handle cls = type_of(self);
    guarded(cls, [&] {
      if (info_of_class(cls).schema->frozen) throw tm::ValidationError({py::str(name).cast<std::string>()}, "instance is frozen");
    });
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) < 0) throw py::error_already_set();
  });

  def_method(root, "__eq__", [](py::object self, py::object other) {
    require_model(self, "__eq__");
    return model_eq(std::move(self), std::move(other));
  });
  root.attr("__hash__") = py::none();
  def_method(root, "__repr__", [](py::object self) {
    require_model(self, "__repr__");
    return model_repr(std::move(self));
  });

  // pickle reaches nested models through this, counted by the host but not kept off the
  // stack's end.
  def_method(root, "__getstate__", [](py::object self) {
    require_model(self, "__getstate__");
    if (!stack::check(" in a model's pickling")) throw py::error_already_set();
    py::dict state;
    state[globals().dict_key] = copy_dict(instance_dict(self));
    state[globals().fields_set_key] = copy_set(fields_set_of(self));
    return state;
  });
  bind::set_method(root, "__setstate__", py::cpp_function(
      [](py::object self, py::dict state) {
        require_model(self, "__setstate__");
        store(self, copy_dict(state[globals().dict_key]), copy_set(state[globals().fields_set_key]));
      },
      py::name("setstate"), py::is_method(root)));

  static PyMethodDef deepcopy_def = {
      "__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&model_deepcopy)), METH_FASTCALL,
      "__deepcopy__($self, memo=None, /)\n--\n\n__deepcopy__(self, memo: dict[int, Any] | None = None, /) -> Self\n\n"
      "A deep copy: nested models, lists and dicts copied, objects met twice copied once."};
  PyObject* deepcopy_fn = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(root.ptr()), &deepcopy_def);
  if (!deepcopy_fn) throw py::error_already_set();
  G.own_deepcopy = deepcopy_fn;  // the class keeps it
  root.attr("__deepcopy__") = py::reinterpret_steal<py::object>(deepcopy_fn);

  static PyMethodDef validate_def = {
      "model_validate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&model_validate)),
      METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
      "model_validate($cls, /, obj)\n--\n\nmodel_validate(cls, obj: Any) -> Self\n\n"
      "An instance from a mapping (or from attributes, when the class reads them); an instance of the "
      "class itself is returned as it is."};
  PyObject* validate_fn = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(root.ptr()), &validate_def);
  if (!validate_fn) throw py::error_already_set();
  root.attr("model_validate") = py::reinterpret_steal<py::object>(validate_fn);

  def_method(
      root, "model_copy",
      [](py::object self, Typed<"collections.abc.Mapping[str, Any] | None"> update, bool deep) -> Typed<"Self"> {
        require_model(self, "model_copy");
        py::handle cls = type_of(self);
        py::object copy = new_instance(cls);
        py::object d = copy_dict(instance_dict(self));
        if (deep) {
          // The layer's deep copy; the model met again inside is the copy.
          py::dict memo;
          memo[py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.ptr()))] = copy;
          PyObject* copied = deep_copy(d.ptr(), memo.ptr(), false);
          if (!copied) throw py::error_already_set();
          d = py::reinterpret_steal<py::object>(copied);
        }
        py::object names = copy_set(fields_set_of(self));
        if (!update.is_none()) {
          std::size_t at = 0;
          for (py::handle item : update.attr("items")()) {
            // Each item a (key, value) pair, as dict() takes them.
            PyObject* pair = PySequence_Fast(item.ptr(), "");
            if (!pair || PySequence_Fast_GET_SIZE(pair) != 2) {
              Py_XDECREF(pair);
              if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
              PyErr_Clear();
              throw py::type_error("model_copy(update=...): the mapping's items() gave " + describe_py(item) +
                                   " at #" + std::to_string(at) + ", not a (key, value) pair");
            }
            py::object kv = py::reinterpret_steal<py::object>(pair);
            PyObject* key = PySequence_Fast_GET_ITEM(pair, 0);
            if (PyDict_SetItem(d.ptr(), key, PySequence_Fast_GET_ITEM(pair, 1)) < 0) throw py::error_already_set();
            if (PySet_Add(names.ptr(), key) < 0) throw py::error_already_set();
            ++at;
          }
        }
        store(copy, d, names);
        return copy;
      },
      py::kw_only(), py::arg("update") = py::none(), py::arg("deep") = false);

  using Dump = Typed<"dict[str, Any]">;
  def_method(root, "model_dump", [](py::object self) -> Dump {
    require_model(self, "model_dump");
    return Dump(dump(self));
  });
  G.model_dump_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("model_dump"));
  G.own_dump = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(root.ptr())->tp_dict, G.model_dump_name.ptr());
  if (!G.own_dump) throw py::error_already_set();
  G.repr_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("__repr__"));
  G.own_repr = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(root.ptr())->tp_dict, G.repr_name.ptr());
  if (!G.own_repr) throw py::error_already_set();

  def_property(root, "model_fields_set",
               [](py::object self) -> Typed<"set[str]"> {
                 require_model(self, "model_fields_set");
                 return copy_set(fields_set_of(self));
               });

  m.attr("BaseModel") = root;
}

}  // namespace tarvik::bind::model::layer

namespace tarvik::bind::model {

using namespace layer;

py::object base_model() { return globals().root; }
py::object validation_error() { return globals().error; }

py::tuple ignored_member_kinds() {
  py::module_ builtins = py::module_::import("builtins");
  return py::make_tuple(py::module_::import("types").attr("FunctionType"), builtins.attr("classmethod"),
                        builtins.attr("staticmethod"), builtins.attr("property"));
}

bool is_model(py::handle obj) { return instance_of(obj, globals().root); }

}  // namespace tarvik::bind::model

TARVIK_PY_MODULE(model_layer, "tarvik._model", m) {
  using namespace tarvik::bind::model;
  namespace tm = tarvik::model;
  if (!g) g = new Globals();
  Globals& G = *g;
  py::module_ datetime = py::module_::import("datetime");
  py::module_ pathlib = py::module_::import("pathlib");
  py::module_ os = py::module_::import("os");
  G.datetime = datetime.attr("datetime");
  G.datetime_now = G.datetime.attr("now");
  G.wall_clock = py::module_::import("time").attr("time");
  G.monotonic = py::module_::import("time").attr("monotonic");
  G.path = pathlib.attr("Path");
  G.pure_path = pathlib.attr("PurePath");
  G.path_like = os.attr("PathLike");
  G.fspath = os.attr("fspath");
  G.mapping = py::module_::import("collections.abc").attr("Mapping");
  G.deepcopy = py::module_::import("copy").attr("deepcopy");
  G.fields_set_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("__fields_set__"));
  G.new_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("__new__"));
  G.deepcopy_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("__deepcopy__"));
  G.dict_key = py::str("__dict__");
  G.fields_set_key = py::str("__fields_set__");

  PyObject* err = PyErr_NewExceptionWithDoc(
      "tarvik._model.ValidationError",
      "Values that model fields do not accept. Attributes: model (class name), field (dotted "
      "field path or None), loc (the path as a tuple), problem (the reason), all of the first "
      "failed field; fields (every failed field's dotted path) and issues ((loc, problem) "
      "pairs), also as errors().",
      PyExc_ValueError, nullptr);
  if (!err) throw py::error_already_set();
  G.error = py::reinterpret_steal<py::object>(err);
  tarvik::bind::def_error_pickling(G.error);
  def_method(G.error, "errors", [](py::object self) {
    py::list out;
    for (py::handle issue : self.attr("issues")) {
      py::dict d;
      d["loc"] = issue[py::int_(0)];
      d["msg"] = issue[py::int_(1)];
      out.append(d);
    }
    return out;
  });
  // The first issue's path and problem, and every issue's dotted path, read from `issues`.
  auto first_issue = [](py::handle self) -> py::object {
    py::tuple issues = py::reinterpret_borrow<py::tuple>(self.attr("issues"));
    if (issues.empty()) return py::none();
    return issues[0];
  };
  auto dotted = [](py::handle loc) {
    return py::str(".").attr("join")(loc);
  };
  def_property(G.error, "loc", [first_issue](py::object self) -> py::object {
    py::object i = first_issue(self);
    return i.is_none() ? py::object(py::tuple()) : py::object(i[py::int_(0)]);
  });
  def_property(G.error, "problem", [first_issue](py::object self) -> py::object {
    py::object i = first_issue(self);
    return i.is_none() ? i : py::object(i[py::int_(1)]);
  });
  def_property(G.error, "field", [first_issue, dotted](py::object self) -> py::object {
    py::object i = first_issue(self);
    if (i.is_none() || py::len(i[py::int_(0)]) == 0) return py::none();
    return dotted(i[py::int_(0)]);
  });
  def_property(G.error, "fields", [dotted](py::object self) {
    py::tuple issues = py::reinterpret_borrow<py::tuple>(self.attr("issues"));
    py::tuple out(issues.size());
    for (std::size_t i = 0; i < issues.size(); ++i) out[i] = dotted(issues[i][py::int_(0)]);
    return out;
  });
  m.attr("ValidationError") = G.error;

  // Seen by the collector: an annotation or default may name the class whose model_fields holds it.
  py::class_<FieldInfo>(m, "FieldInfo", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                          auto* type = &heap_type->ht_type;
                          type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                          type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
                            Py_VISIT(Py_TYPE(self));
                            const FieldInfo* f = constructed_field_info(self);
                            if (!f) return 0;
                            for (const py::object* o : {&f->annotation, &f->default_value, &f->default_factory,
                                                        &f->description, &f->ge, &f->le})
                              Py_VISIT(o->ptr());
                            return 0;
                          };
                          type->tp_clear = [](PyObject* self) {
                            auto* f = const_cast<FieldInfo*>(constructed_field_info(self));
                            if (f)
                              for (py::object* o : {&f->annotation, &f->default_value, &f->default_factory})
                                *o = py::none();
                            return 0;
                          };
                        }))
      .def_readonly("annotation", &FieldInfo::annotation)
      .def_readonly("default", &FieldInfo::default_value)
      .def_readonly("default_factory", &FieldInfo::default_factory)
      .def_readonly("description", &FieldInfo::description)
      .def_readonly("ge", &FieldInfo::ge)
      .def_readonly("le", &FieldInfo::le)
      .def("is_required", [](const FieldInfo& f) { return f.required; })
      .def("__repr__", [](const FieldInfo& f) {
        std::string out = "FieldInfo(name=" + f.name + ", annotation=" + py::repr(f.annotation).cast<std::string>();
        out += f.required ? ", required=True" : "";
        if (!f.description.is_none()) out += ", description=" + py::repr(f.description).cast<std::string>();
        return out + ")";
      });

  define_root(m);

  // Validation errors thrown by C++ code outside a model method (configuration conversion).
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tm::ValidationError& e) {
      if (!g || !g->error) throw;
      py::object exc = exception_of(e);
      PyErr_SetObject(g->error.ptr(), exc.ptr());
    }
  });
}
