// tarvik._model: the root of the model classes, the validation error, and the class factory
// that turns a field table into a Python class.
#include "bind/model.hpp"

#include <pybind11/eval.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bind/depth.hpp"
#include "bind/model_detail.hpp"
#include "bind/pyclass.hpp"
#include "bind/module.hpp"
#include "bind/signatures.hpp"
#include "bind/typed.hpp"
#include "bind/value_cast.hpp"
#include "bind/repr_scope.hpp"

namespace tarvik::bind::model {

namespace tm = tarvik::model;
using detail::FieldInfo;
using detail::FieldSetup;
using detail::type_of;

namespace {

// One field of a Python model class: its table row and the Python objects it needs.
struct Slot {
  const tm::Field* field = nullptr;
  bool required = true;  // the table's, unless the class was given a default
  py::object name;       // interned
  py::object enum_cls;   // Kind::Enum
  py::object model_cls;  // Kind::Model
  py::object literal;    // default value
  py::object factory;    // default factory, called per instance
  bool copied = false;   // the literal is deep-copied per instance (it can be changed)
  bool bounded = false;  // ge or le
  // Fields declared by a Python subclass: the row is owned here; a list's or dict's element
  // rule (named as its field).
  std::shared_ptr<const tm::Field> own;
  std::shared_ptr<const tm::Schema> model_name;  // Kind::Model of a subclass: the class's name
  std::shared_ptr<const Slot> item;
  std::vector<std::pair<long long, py::object>> members;  // Kind::Enum: value -> member
};

// A slot's element rules as copies of its own: a table is seen by the collector, which must
// meet each reference once.
void own_items(Slot& s) {
  if (!s.item) return;
  auto item = std::make_shared<Slot>(*s.item);
  own_items(*item);
  s.item = std::move(item);
}

// The references a slot holds, for the collector.
int visit_slot(const Slot& s, visitproc visit, void* arg) {
  for (PyObject* o : {s.name.ptr(), s.enum_cls.ptr(), s.model_cls.ptr(), s.literal.ptr(), s.factory.ptr()}) Py_VISIT(o);
  for (const auto& m : s.members) Py_VISIT(m.second.ptr());
  return s.item ? visit_slot(*s.item, visit, arg) : 0;
}

// The members of an enumeration field's class by value.
void take_members(Slot& s) {
  if (s.field->kind != tm::Kind::Enum) return;
  for (const EnumMemberInfo& m : s.field->enumeration->members)
    s.members.emplace_back(static_cast<long long>(m.value), s.enum_cls(py::int_(static_cast<long long>(m.value))));
}

struct Info {
  const tm::Schema* schema = nullptr;
  std::vector<Slot> slots;
  bool from_attributes = false;  // model_validate reads any object's attributes
  // The fields given, as one shared frozenset per combination (fields in table order, bit i
  // for field i; only for tables of at most 64 fields).
  mutable std::unordered_map<std::uint64_t, py::object> fields_sets;
  // Every field name mapped to None, in table order: a new instance's __dict__ is a copy.
  py::object layout;
  mutable detail::OwnCall own_call;
  bool own_vectorcall = false;  // the class was given the layer's own call
  std::unique_ptr<tm::Schema> own_schema;  // a Python subclass's (name, frozen)
  // The class this table belongs to, from the moment it takes it until the class goes away
  // (cleared by the callback of `owner_ref`, a weak reference to the class).
  PyTypeObject* owner = nullptr;
  bool claimed = false;
  py::object owner_ref;

  const Slot* find(py::handle name) const {
    Py_ssize_t i = index(name.ptr());
    if (i == -2) throw py::error_already_set();
    return i < 0 ? nullptr : &slots[static_cast<std::size_t>(i)];
  }

  // The field of `name`: by the interned pointer first, then by text. -1: none; -2: error.
  Py_ssize_t index(PyObject* name) const {
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].name.ptr() == name) return static_cast<Py_ssize_t>(i);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      int r = PyObject_RichCompareBool(slots[i].name.ptr(), name, Py_EQ);
      if (r < 0) return -2;
      if (r) return static_cast<Py_ssize_t>(i);
    }
    return -1;
  }
};

// The table of each living model class, found by its type at every construction. An entry
// leaves when its class goes away (the weak reference's callback) or its table does: a table
// is never found for another class at the same address.
std::unordered_map<PyTypeObject*, Info*>& tables() {
  static auto* map = new std::unordered_map<PyTypeObject*, Info*>();
  return *map;
}

Info* table_of(PyTypeObject* type) {
  auto& map = tables();
  auto it = map.find(type);
  return it == map.end() ? nullptr : it->second;
}

// The Python object that holds a class's table (its __model_schema__). The collector sees
// through it: a class whose fields name itself or another such class is collected.
struct TableObject {
  PyObject_HEAD
  Info* info;
};

int table_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const Info* info = reinterpret_cast<TableObject*>(self)->info;
  if (!info) return 0;
  for (const Slot& s : info->slots)
    if (int r = visit_slot(s, visit, arg)) return r;
  Py_VISIT(info->layout.ptr());
  Py_VISIT(info->own_call.init.ptr());
  Py_VISIT(info->own_call.new_.ptr());
  Py_VISIT(info->owner_ref.ptr());
  return 0;
}

void table_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Info* info = reinterpret_cast<TableObject*>(self)->info;
  if (info && info->owner) {
    auto& map = tables();
    auto it = map.find(info->owner);
    if (it != map.end() && it->second == info) map.erase(it);
  }
  delete info;
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyTypeObject* table_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&table_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(&table_traverse)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"tarvik._model.ClassTable", static_cast<int>(sizeof(TableObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the process
  }();
  return type;
}

// A new table object that owns `info` (deleted here on failure).
py::object new_table(Info* info) {
  auto* t = PyObject_GC_New(TableObject, table_type());
  if (!t) {
    delete info;
    throw py::error_already_set();
  }
  t->info = info;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(t));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(t));
}

// The table held by `obj`, when it is a table object.
Info* info_in(PyObject* obj) {
  return obj && Py_IS_TYPE(obj, table_type()) ? reinterpret_cast<TableObject*>(obj)->info : nullptr;
}

// The weak reference's callback: the class went away, its entry goes with it.
PyObject* class_gone(PyObject* address, PyObject* ref) {
  auto* type = static_cast<PyTypeObject*>(PyLong_AsVoidPtr(address));
  auto& map = tables();
  auto it = map.find(type);
  if (it != map.end() && it->second->owner_ref.ptr() == ref) {
    it->second->owner = nullptr;
    map.erase(it);
  }
  Py_RETURN_NONE;
}

// `info` becomes the table of `cls`, found for it alone.
void claim(Info* info, py::handle cls) {
  static PyMethodDef gone_def = {"class_gone", &class_gone, METH_O, nullptr};
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object address = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(type));
  if (!address) throw py::error_already_set();
  py::object callback = py::reinterpret_steal<py::object>(PyCFunction_New(&gone_def, address.ptr()));
  if (!callback) throw py::error_already_set();
  PyObject* ref = PyWeakref_NewRef(cls.ptr(), callback.ptr());
  if (!ref) throw py::error_already_set();
  info->owner_ref = py::reinterpret_steal<py::object>(ref);
  info->owner = type;
  info->claimed = true;
  tables()[type] = info;
}

// Objects of the host that validation needs. Never freed: they must outlive every class.
struct Globals {
  py::object root;
  py::object error;
  py::object datetime;
  py::object datetime_now;
  py::object wall_clock, monotonic;
  py::object path;
  py::object pure_path;
  py::object path_like;
  py::object fspath;
  py::object mapping;
  py::object deepcopy;
  py::object deepcopy_name;   // "__deepcopy__", interned
  PyObject* own_deepcopy = nullptr;  // the root's __deepcopy__ (the class keeps it)
  py::object fields_set_name;
  py::object dict_key, fields_set_key;
  py::object new_name;  // "__new__", interned
  std::vector<std::pair<const tm::Schema*, py::object>> classes;  // table -> class
};

Globals* g = nullptr;

Globals& globals() {
  if (!g) py::module_::import("tarvik._model");
  return *g;
}

const tm::Schema& root_schema() {
  static const tm::Schema s{"BaseModel", false, {}, {}};
  return s;
}

void resolve_pending(py::handle cls);

const Info& info_of_class(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (const Info* info = table_of(type)) return *info;
  // A subclass whose annotations named what was not defined yet (or whose fields were never
  // made for it): its fields now, from its own annotations.
  resolve_pending(cls);
  if (const Info* info = table_of(type)) return *info;
  throw py::type_error(detail::qualified_name(cls) + " has no model fields");
}

const Info& info_of(py::handle obj) { return info_of_class(type_of(obj)); }

bool instance_of(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::string class_name(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

// "<type> <repr>" of a Python value, for messages.
std::string describe_py(py::handle v) {
  std::string r;
  PyObject* s = PyObject_Repr(v.ptr());
  if (s) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (u) r.assign(u, static_cast<std::size_t>(n));
    Py_DECREF(s);
  }
  PyErr_Clear();
  if (r.size() > 60) r = r.substr(0, 57) + "...";
  return std::string(Py_TYPE(v.ptr())->tp_name) + " " + r;
}

[[noreturn]] void fail(const tm::Field& f, py::handle v) {
  throw tm::ValidationError({f.name}, tm::expected(f) + ", got " + describe_py(v));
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

// A new instance of `cls` without __init__: allocated at once while the class keeps the
// layer's own call, else through its __new__ (one given to the class later too).
PyObject* allocate(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  const Info* info = table_of(type);
  if (info && info->own_vectorcall && info->own_call.in_force(type)) return type->tp_alloc(type, 0);
  return PyObject_CallMethodOneArg(cls, globals().new_name.ptr(), cls);
}

PyObject* deep_copy(PyObject* v, PyObject* memo);

// The layer's deep copy of a model (its __deepcopy__): every value of the instance's __dict__
// copied by deep_copy, the fields given kept. `memo` is copy.deepcopy's (id -> copy).
PyObject* copy_model(PyObject* self, PyObject* memo) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObject* copy = allocate(cls);
  if (!copy) return nullptr;
  PyObject* key = PyLong_FromVoidPtr(self);
  int r = key ? PyDict_SetItem(memo, key, copy) : -1;  // before the values: a model may hold itself
  Py_XDECREF(key);
  PyObject* src = r < 0 ? nullptr : PyObject_GenericGetDict(self, nullptr);
  PyObject* d = src ? PyDict_Copy(src) : nullptr;
  Py_XDECREF(src);
  if (!d) {
    Py_DECREF(copy);
    return nullptr;
  }
  // Values of keys already there are replaced in place: the walk stays valid.
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    PyObject* c = deep_copy(v, memo);
    if (!c || PyDict_SetItem(d, k, c) < 0) {
      Py_XDECREF(c);
      Py_DECREF(d);
      Py_DECREF(copy);
      return nullptr;
    }
    Py_DECREF(c);
  }
  r = PyObject_GenericSetDict(copy, d, nullptr);
  Py_DECREF(d);
  PyObject* names = r < 0 ? nullptr : PyObject_GenericGetAttr(self, globals().fields_set_name.ptr());
  if (!names && r == 0) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    else r = -1;
  }
  if (names) {
    // A frozenset is shared between instances already; a set is the instance's own.
    PyObject* own = PyFrozenSet_CheckExact(names) ? Py_NewRef(names) : PySet_New(names);
    Py_DECREF(names);
    r = own ? PyObject_GenericSetAttr(copy, globals().fields_set_name.ptr(), own) : -1;
    Py_XDECREF(own);
  }
  if (r < 0) {
    Py_DECREF(copy);
    return nullptr;
  }
  return copy;
}

// A deep copy of one value, as copy.deepcopy makes it (objects met twice copied once): exact
// atoms kept, lists, dicts and models that keep the layer's __deepcopy__ copied here, anything
// else through copy.deepcopy with the same memo.
PyObject* deep_copy(PyObject* v, PyObject* memo) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
      t == &PyBytes_Type)
    return Py_NewRef(v);
  Globals& G = globals();
  bool model = t != &PyList_Type && t != &PyDict_Type &&
               PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(G.root.ptr())) &&
               _PyType_Lookup(t, G.deepcopy_name.ptr()) == G.own_deepcopy;
  if (!model && t != &PyList_Type && t != &PyDict_Type) return PyObject_CallFunctionObjArgs(G.deepcopy.ptr(), v, memo, nullptr);
  Depth depth(" in a model's deep copy");
  if (!depth) return nullptr;
  PyObject* key = PyLong_FromVoidPtr(v);
  if (!key) return nullptr;
  PyObject* seen = PyDict_GetItemWithError(memo, key);
  if (seen || PyErr_Occurred() || model) {
    Py_DECREF(key);
    if (seen) return Py_NewRef(seen);
    return PyErr_Occurred() ? nullptr : copy_model(v, memo);
  }
  PyObject* out = t == &PyList_Type ? PyList_New(0) : PyDict_New();
  int r = out ? PyDict_SetItem(memo, key, out) : -1;
  Py_DECREF(key);
  if (t == &PyList_Type) {
    for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(v); ++i) {
      PyObject* item = Py_NewRef(PyList_GET_ITEM(v, i));
      PyObject* c = deep_copy(item, memo);
      Py_DECREF(item);
      r = c ? PyList_Append(out, c) : -1;
      Py_XDECREF(c);
    }
  } else {
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    while (r == 0 && PyDict_Next(v, &pos, &k, &item)) {
      Py_INCREF(k);
      Py_INCREF(item);
      PyObject* ck = deep_copy(k, memo);
      PyObject* cv = ck ? deep_copy(item, memo) : nullptr;
      r = cv ? PyDict_SetItem(out, ck, cv) : -1;
      Py_XDECREF(ck);
      Py_XDECREF(cv);
      Py_DECREF(k);
      Py_DECREF(item);
    }
  }
  if (r < 0) Py_CLEAR(out);
  return out;
}

// A field's default that can be changed: a deep copy of it for one instance.
PyObject* copy_default(PyObject* v) {
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject* out = deep_copy(v, memo);
  Py_DECREF(memo);
  return out;
}

py::object build(const Info& info, py::handle cls, py::handle mapping);
py::object attributes_of(const Info& info, py::handle obj);

py::object validate(const Slot& s, py::handle v);

// A new list or dict of the elements of `v` (a list, or a dict with text keys), each through
// the element rule; every failed element is named by its index or key.
py::object validate_items(const Slot& s, py::handle v) {
  Depth depth(" in model validation");
  depth.check();
  const Slot& item = *s.item;
  std::vector<tm::ValidationError::Issue> issues;
  auto one = [&](py::handle x, std::string where) -> py::object {
    try {
      return validate(item, x);
    } catch (const tm::ValidationError& e) {
      for (const auto& i : e.issues()) {
        std::vector<std::string> loc{s.field->name, where};
        if (!i.loc.empty()) loc.insert(loc.end(), i.loc.begin() + 1, i.loc.end());
        issues.push_back({std::move(loc), i.problem});
      }
      return py::object();
    }
  };
  py::object out;
  if (PyList_Check(v.ptr())) {
    // A snapshot: a value's own conversion may change the list.
    py::list items = py::reinterpret_steal<py::list>(PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr())));
    if (!items) throw py::error_already_set();
    py::list result(py::len(items));
    for (std::size_t i = 0; i < py::len(items); ++i) {
      py::object x = one(items[i], std::to_string(i));
      if (x) result[i] = x;
    }
    out = result;
  } else {
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(v.ptr()));
    if (!copy) throw py::error_already_set();
    py::dict result;
    for (auto kv : copy) {
      py::object x = one(kv.second, py::str(kv.first).cast<std::string>());
      if (x) result[kv.first] = x;
    }
    out = result;
  }
  if (!issues.empty()) {
    tm::ValidationError e(issues.front().loc, issues.front().problem);
    for (std::size_t i = 1; i < issues.size(); ++i) e.add(tm::ValidationError(issues[i].loc, issues[i].problem));
    throw e;
  }
  return out;
}

py::object validate(const Slot& s, py::handle v) {
  const tm::Field& f = *s.field;
  Globals& G = globals();
  if (v.is_none()) {
    if (f.optional) return py::none();
    fail(f, v);
  }
  switch (f.kind) {
    case tm::Kind::Str:
      if (PyUnicode_Check(v.ptr())) {
        PyObject* exact = PyUnicode_Substring(v.ptr(), 0, PyUnicode_GetLength(v.ptr()));
        if (!exact) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(exact);
      }
      fail(f, v);
    case tm::Kind::Bool:
    case tm::Kind::Int:
    case tm::Kind::Float: {
      // Through the host's numeric protocols; __float__ only where a float is expected.
      Value n;
      if (!bind::number_to_value(v, n, f.kind == tm::Kind::Float)) fail(f, v);
      return bind::from_value(tm::validate_value(f, n));
    }
    case tm::Kind::Enum: {
      if (instance_of(v, s.enum_cls)) return py::reinterpret_borrow<py::object>(v);
      // An integer value: int itself or __index__, never a float or a bool-like scalar.
      Value n;
      if (PyFloat_Check(v.ptr()) || !bind::number_to_value(v, n, false) || n.is_bool() != PyBool_Check(v.ptr()))
        fail(f, v);
      return s.enum_cls(bind::from_value(tm::validate_value(f, n)));
    }
    case tm::Kind::Model:
      if (instance_of(v, s.model_cls)) return py::reinterpret_borrow<py::object>(v);
      {
        const Info& nested = info_of_class(s.model_cls);
        bool mapping = PyDict_Check(v.ptr()) || instance_of(v, G.mapping);
        if (mapping || nested.from_attributes) {
          try {
            return build(nested, s.model_cls, mapping ? py::reinterpret_borrow<py::object>(v) : attributes_of(nested, v));
          } catch (tm::ValidationError& e) {
            e.set_model({});
            e.prepend(f.name);
            throw;
          }
        }
      }
      fail(f, v);
    case tm::Kind::DateTime:
      if (instance_of(v, G.datetime)) return py::reinterpret_borrow<py::object>(v);
      fail(f, v);
    case tm::Kind::PathOrStr:
      if (instance_of(v, G.pure_path)) return py::reinterpret_borrow<py::object>(v);
      if (PyUnicode_Check(v.ptr())) {
        PyObject* exact = PyUnicode_Substring(v.ptr(), 0, PyUnicode_GetLength(v.ptr()));
        if (!exact) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(exact);
      }
      [[fallthrough]];
    case tm::Kind::Path:
      if (PyUnicode_Check(v.ptr()) || instance_of(v, G.path_like)) {
        PyObject* p = PyObject_CallOneArg(G.path.ptr(), v.ptr());
        if (p) return py::reinterpret_steal<py::object>(p);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
      }
      fail(f, v);
    case tm::Kind::Dict: {
      // Kept as given (the caller's dict itself); only its keys are checked.
      if (!PyDict_Check(v.ptr())) fail(f, v);
      PyObject *key, *item;
      Py_ssize_t pos = 0;
      while (PyDict_Next(v.ptr(), &pos, &key, &item))
        if (!PyUnicode_Check(key)) throw tm::ValidationError({f.name}, "dict keys must be text, got " + describe_py(key));
      if (s.item) return validate_items(s, v);
      return py::reinterpret_borrow<py::object>(v);
    }
    case tm::Kind::List:
      if (!PyList_Check(v.ptr())) fail(f, v);
      if (s.item) return validate_items(s, v);
      return py::reinterpret_borrow<py::object>(v);
    case tm::Kind::Any: return py::reinterpret_borrow<py::object>(v);
    case tm::Kind::Bytes:
      if (PyBytes_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
      if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) {
        PyObject* b = PyBytes_FromObject(v.ptr());
        if (!b) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(b);
      }
      fail(f, v);
  }
  fail(f, v);
}

// Construction without C++ exceptions on its common roads: failures of fields are collected as
// issues and raised as one ValidationError, other errors stay pending Python errors.
using Issues = std::vector<tm::ValidationError::Issue>;

void add_issue(Issues& issues, const tm::Field& f, std::string problem) {
  issues.push_back({{f.name}, std::move(problem)});
}

void add_type_issue(Issues& issues, const tm::Field& f, PyObject* v) {
  add_issue(issues, f, tm::expected(f) + ", got " + describe_py(v));
}

// A number inside the field's bounds gives `v` itself, else null with the issue added.
PyObject* bounded(const tm::Field& f, PyObject* v, const Value& n, Issues& issues) {
  std::string problem = tm::out_of_bounds(f, n);
  if (problem.empty()) return Py_NewRef(v);
  add_issue(issues, f, std::move(problem));
  return nullptr;
}

// One array of borrowed references per call, on the stack for the usual table sizes.
class Values {
 public:
  explicit Values(std::size_t n) : n_(n) {
    if (n > kInline) heap_.assign(n, nullptr);
    else std::fill(inline_, inline_ + n, nullptr);
  }
  PyObject*& operator[](std::size_t i) { return data()[i]; }
  PyObject** data() { return n_ > kInline ? heap_.data() : inline_; }

 private:
  static constexpr std::size_t kInline = 24;
  std::size_t n_;
  PyObject* inline_[kInline];
  std::vector<PyObject*> heap_;
};

// Owned references of a call, released at the end.
class Owned : public Values {
 public:
  explicit Owned(std::size_t n) : Values(n), n_(n) {}
  ~Owned() {
    for (std::size_t i = 0; i < n_; ++i) Py_XDECREF((*this)[i]);
  }

 private:
  std::size_t n_;
};

PyObject* from_mapping(const Info& info, py::handle cls, PyObject* mapping, Issues& issues);

// numpy's bool scalar by its type's name (the general road then checks it).
bool numpy_bool_named(PyObject* v) {
  const char* n = Py_TYPE(v)->tp_name;
  return std::strcmp(n, "numpy.bool") == 0 || std::strcmp(n, "numpy.bool_") == 0;
}

// A real number for a float field: a new float inside the bounds, else null with the issue.
PyObject* bounded_float(const Slot& s, double d, Issues& issues) {
  PyObject* out = PyFloat_FromDouble(d);
  if (!out || !s.bounded) return out;
  PyObject* r = bounded(*s.field, out, Value(d), issues);
  Py_DECREF(out);
  return r;
}

PyObject* check(const Slot& s, PyObject* v, Issues& issues);

// A new list (or dict) of the elements of list (or text-keyed dict) `v`, each through the
// element rule; every failed element is an issue named by its index or key. Null with the
// issues added or with the Python error set.
PyObject* check_items(const Slot& s, PyObject* v, Issues& issues) {
  Depth depth(" in model validation");
  if (!depth) return nullptr;
  const Slot& item = *s.item;
  const std::size_t first = issues.size();
  // The element's issues under this field and the element's place.
  auto place = [&](std::size_t from, PyObject* where) -> bool {
    if (issues.size() == from) return true;
    PyObject* text = PyUnicode_Check(where) ? Py_NewRef(where) : PyObject_Str(where);
    if (!text) return false;
    const char* u = PyUnicode_AsUTF8(text);
    std::string at = u ? u : "";
    Py_DECREF(text);
    if (!u) return false;
    for (std::size_t i = from; i < issues.size(); ++i) {
      std::vector<std::string>& loc = issues[i].loc;
      std::vector<std::string> out{s.field->name, at};
      if (!loc.empty()) out.insert(out.end(), loc.begin() + 1, loc.end());
      loc = std::move(out);
    }
    return true;
  };
  if (PyList_Check(v)) {
    // A snapshot: a value's own conversion may change the list.
    PyObject* items = PyList_GetSlice(v, 0, PyList_GET_SIZE(v));
    if (!items) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    PyObject* out = PyList_New(n);
    if (!out) {
      Py_DECREF(items);
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::size_t from = issues.size();
      PyObject* x = check(item, PyList_GET_ITEM(items, i), issues);
      if (!x && PyErr_Occurred()) {
        Py_DECREF(items);
        Py_DECREF(out);
        return nullptr;
      }
      if (x) PyList_SET_ITEM(out, i, x);
      else PyList_SET_ITEM(out, i, Py_NewRef(Py_None));
      if (issues.size() > from) {
        PyObject* index = PyLong_FromSsize_t(i);
        bool ok = index && place(from, index);
        Py_XDECREF(index);
        if (!ok) {
          Py_DECREF(items);
          Py_DECREF(out);
          return nullptr;
        }
      }
    }
    Py_DECREF(items);
    if (issues.size() > first) {
      Py_DECREF(out);
      return nullptr;
    }
    return out;
  }
  PyObject* copy = PyDict_Copy(v);
  if (!copy) return nullptr;
  PyObject* out = PyDict_New();
  PyObject *key, *x;
  Py_ssize_t pos = 0;
  bool failed = !out;
  while (!failed && PyDict_Next(copy, &pos, &key, &x)) {
    std::size_t from = issues.size();
    PyObject* r = check(item, x, issues);
    if (!r && PyErr_Occurred()) failed = true;
    else if (r) failed = PyDict_SetItem(out, key, r) < 0;
    Py_XDECREF(r);
    if (!failed && issues.size() > from) failed = !place(from, key);
  }
  Py_DECREF(copy);
  if (failed || issues.size() > first) {
    Py_XDECREF(out);
    return nullptr;
  }
  return out;
}

// One field's value: the usual exact types are checked here, everything else through
// validate(). A new reference; null with the issue added or with the Python error set.
PyObject* check(const Slot& s, PyObject* v, Issues& issues) {
  const tm::Field& f = *s.field;
  if (v == Py_None) {
    if (f.optional) return Py_NewRef(v);
    add_type_issue(issues, f, v);
    return nullptr;
  }
  switch (f.kind) {
    case tm::Kind::Float:
      if (PyFloat_CheckExact(v)) {
        if (!s.bounded) return Py_NewRef(v);
        return bounded(f, v, Value(PyFloat_AS_DOUBLE(v)), issues);
      }
      if (PyLong_CheckExact(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();
          break;  // too large: the general road words it
        }
        PyObject* out = PyFloat_FromDouble(d);
        if (!out || !s.bounded) return out;
        PyObject* r = bounded(f, out, Value(d), issues);
        Py_DECREF(out);
        return r;
      }
      if (PyFloat_Check(v)) return bounded_float(s, PyFloat_AS_DOUBLE(v), issues);
      if (!PyLong_Check(v) && !PyIndex_Check(v) && !numpy_bool_named(v)) {
        // A real number by __float__ (numpy's float32, Decimal, Fraction), or no number at all.
        if (!Py_TYPE(v)->tp_as_number || !Py_TYPE(v)->tp_as_number->nb_float) {
          add_type_issue(issues, f, v);
          return nullptr;
        }
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;  // KeyboardInterrupt, SystemExit
          PyErr_Clear();
          add_type_issue(issues, f, v);
          return nullptr;
        }
        return bounded_float(s, d, issues);
      }
      if (PyUnicode_Check(v) || PyBytes_Check(v)) {
        add_type_issue(issues, f, v);
        return nullptr;
      }
      break;
    case tm::Kind::Int:
      if (PyLong_CheckExact(v)) {
        if (!s.bounded) return Py_NewRef(v);
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (!overflow) return bounded(f, v, Value(n), issues);
        break;
      }
      [[fallthrough]];
    case tm::Kind::Bool:
      if (f.kind == tm::Kind::Bool && PyBool_Check(v)) return Py_NewRef(v);
      if (PyUnicode_Check(v) || PyBytes_Check(v) ||
          (!PyLong_Check(v) && !PyFloat_Check(v) && !PyIndex_Check(v) && !numpy_bool_named(v))) {
        add_type_issue(issues, f, v);
        return nullptr;
      }
      break;
    case tm::Kind::Enum:
      if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(s.enum_cls.ptr())) return Py_NewRef(v);
      if (PyLong_CheckExact(v)) {
        // A member's value: the member, from the class's table.
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (!overflow)
          for (const auto& [value, member] : s.members)
            if (value == n) return Py_NewRef(member.ptr());
        PyObject* text = PyObject_Repr(v);
        if (!text) return nullptr;
        const char* u = PyUnicode_AsUTF8(text);
        std::string problem = u ? std::string(u) + " is not a valid " + std::string(f.enumeration->name) : std::string();
        Py_DECREF(text);
        if (!u) return nullptr;
        add_issue(issues, f, std::move(problem));
        return nullptr;
      }
      if (PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) ||
          (!PyLong_Check(v) && !PyIndex_Check(v) && !numpy_bool_named(v) &&
           !PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(s.enum_cls.ptr())))) {
        add_type_issue(issues, f, v);
        return nullptr;
      }
      break;
    case tm::Kind::Str:
      if (PyUnicode_CheckExact(v)) return Py_NewRef(v);
      if (!PyUnicode_Check(v)) {
        add_type_issue(issues, f, v);
        return nullptr;
      }
      break;
    case tm::Kind::Any: return Py_NewRef(v);
    case tm::Kind::List:
      if (s.item && PyList_Check(v)) return check_items(s, v, issues);
      break;
    case tm::Kind::Dict:
      if (s.item && PyDict_Check(v)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item))
          if (!PyUnicode_Check(key)) {
            add_issue(issues, f, "dict keys must be text, got " + describe_py(key));
            return nullptr;
          }
        return check_items(s, v, issues);
      }
      break;
    case tm::Kind::Model:
      if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(s.model_cls.ptr())) return Py_NewRef(v);
      if (PyDict_Check(v)) {
        std::size_t first = issues.size();
        PyObject* out = from_mapping(info_of_class(s.model_cls), s.model_cls, v, issues);
        for (std::size_t i = first; i < issues.size(); ++i) issues[i].loc.insert(issues[i].loc.begin(), f.name);
        return out;
      }
      break;
    default: break;
  }
  try {
    return validate(s, v).release().ptr();
  } catch (const tm::ValidationError& e) {
    issues.insert(issues.end(), e.issues().begin(), e.issues().end());
    return nullptr;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// The shared frozenset of the fields given.
PyObject* fields_set(const Info& info, PyObject* const* given) {
  const std::size_t n = info.slots.size();
  std::uint64_t mask = 0;
  if (n <= 64) {
    for (std::size_t i = 0; i < n; ++i)
      if (given[i]) mask |= std::uint64_t{1} << i;
    auto it = info.fields_sets.find(mask);
    if (it != info.fields_sets.end()) return Py_NewRef(it->second.ptr());
  }
  PyObject* names = PyFrozenSet_New(nullptr);
  if (!names) return nullptr;
  for (std::size_t i = 0; i < n; ++i)
    if (given[i] && PySet_Add(names, info.slots[i].name.ptr()) < 0) {
      Py_DECREF(names);
      return nullptr;
    }
  if (n <= 64) info.fields_sets.emplace(mask, py::reinterpret_borrow<py::object>(names));
  return names;
}

// Validates the given values (borrowed, in field order; null: not given) and stores them in
// `into`, or in a new instance of `cls` when `into` is null. Every field is tried. Returns the
// instance (a new reference); null with issues added or with the Python error set.
PyObject* assemble(const Info& info, py::handle cls, PyObject* const* given, Issues& issues, PyObject* into = nullptr) {
  const std::size_t n = info.slots.size();
  Owned values(n);
  const std::size_t first = issues.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Slot& s = info.slots[i];
    if (given[i]) {
      values[i] = check(s, given[i], issues);
      if (!values[i] && PyErr_Occurred()) return nullptr;
    } else if (s.required) {
      add_issue(issues, *s.field, "field required");
    } else if (s.factory) {
      values[i] = PyObject_CallNoArgs(s.factory.ptr());
      if (!values[i]) return nullptr;
    } else if (s.copied) {
      values[i] = copy_default(s.literal.ptr());
      if (!values[i]) return nullptr;
    } else {
      values[i] = Py_NewRef(s.literal.ptr());
    }
  }
  if (issues.size() > first) return nullptr;
  PyObject* obj = into;
  if (obj) {
    // A second __init__: the earlier fields go first.
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) return nullptr;
    PyDict_Clear(d);
    Py_DECREF(d);
    Py_INCREF(obj);
    for (std::size_t i = 0; i < n; ++i)
      if (PyObject_GenericSetAttr(obj, info.slots[i].name.ptr(), values[i]) < 0) {
        Py_DECREF(obj);
        return nullptr;
      }
  } else {
    // A copy of the class's layout takes the values in place: one allocation, no resizing.
    PyObject* d = PyDict_Copy(info.layout.ptr());
    if (!d) return nullptr;
    for (std::size_t i = 0; i < n; ++i)
      if (PyDict_SetItem(d, info.slots[i].name.ptr(), values[i]) < 0) {
        Py_DECREF(d);
        return nullptr;
      }
    // Allocated at once while the class keeps the layer's own call, else through its __new__.
    obj = allocate(cls.ptr());
    int r = obj ? PyObject_GenericSetDict(obj, d, nullptr) : -1;
    Py_DECREF(d);
    if (r < 0) {
      Py_XDECREF(obj);
      return nullptr;
    }
  }
  PyObject* names = fields_set(info, given);
  if (!names || PyObject_GenericSetAttr(obj, globals().fields_set_name.ptr(), names) < 0) {
    Py_XDECREF(names);
    Py_DECREF(obj);
    return nullptr;
  }
  Py_DECREF(names);
  return obj;
}

// The values of a mapping's keys that name fields (borrowed from `data`, a dict).
bool given_from_dict(const Info& info, PyObject* data, PyObject** given) {
  for (std::size_t i = 0; i < info.slots.size(); ++i) {
    given[i] = PyDict_GetItemWithError(data, info.slots[i].name.ptr());
    if (!given[i] && PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* from_mapping(const Info& info, py::handle cls, PyObject* mapping, Issues& issues) {
  Depth depth(" in model validation");
  if (!depth) return nullptr;
  PyObject* data = PyDict_Check(mapping) ? Py_NewRef(mapping) : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping);
  if (!data) return nullptr;
  Values given(info.slots.size());
  PyObject* out = given_from_dict(info, data, given.data()) ? assemble(info, cls, given.data(), issues) : nullptr;
  Py_DECREF(data);
  return out;
}

// The fields that `obj` offers as attributes; a missing attribute is a value not given.
PyObject* from_attributes(const Info& info, py::handle cls, PyObject* obj, Issues& issues) {
  const std::size_t n = info.slots.size();
  Owned given(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing attribute without the cost of an AttributeError where the object allows it.
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj, info.slots[i].name.ptr(), &given[i]) < 0) return nullptr;
#else
    if (_PyObject_LookupAttr(obj, info.slots[i].name.ptr(), &given[i]) < 0) return nullptr;
#endif
  }
  return assemble(info, cls, given.data(), issues);
}

// The issues as the pending ValidationError in the name of `cls`.
void set_error(const Issues& issues, py::handle cls);

// Turns the result of a construction into the call's result: issues become the error.
PyObject* finish(PyObject* out, const Issues& issues, py::handle cls) {
  if (!out && !PyErr_Occurred()) set_error(issues, cls);
  return out;
}

[[noreturn]] void throw_issues(const Issues& issues) {
  tm::ValidationError e(issues.front().loc, issues.front().problem);
  for (std::size_t i = 1; i < issues.size(); ++i) e.add(tm::ValidationError(issues[i].loc, issues[i].problem));
  throw e;
}

// Throwing form for the general road (nested models read from attributes or a mapping).
py::object build(const Info& info, py::handle cls, py::handle mapping) {
  Issues issues;
  PyObject* out = from_mapping(info, cls, mapping.ptr(), issues);
  if (out) return py::reinterpret_steal<py::object>(out);
  if (PyErr_Occurred()) throw py::error_already_set();
  throw_issues(issues);
}

py::object attributes_of(const Info& info, py::handle obj) {
  py::dict data;
  for (const Slot& s : info.slots) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), s.name.ptr());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    data[s.name] = py::reinterpret_steal<py::object>(v);
  }
  return data;
}

py::object new_instance(py::handle cls) { return cls.attr("__new__")(cls); }

// Class(**fields): a model class's own call (its type's vectorcall), bypassing __new__ and
// __init__ lookups. Subclasses made in Python are built through __init__, the same way.
PyObject* model_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return c_entry([&]() -> PyObject* {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    const Info* table = table_of(type);
    if (!table || !table->own_vectorcall || !table->own_call.in_force(type))
      return detail::call_through_init(callable, args, nargsf, kwnames);
    const Info& info = *table;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs) {
      PyErr_Format(PyExc_TypeError, "%s() takes keyword arguments only", type->tp_name);
      return nullptr;
    }
    Values given(info.slots.size());
    if (kwnames) {
      for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        Py_ssize_t i = info.index(PyTuple_GET_ITEM(kwnames, k));
        if (i == -2) return nullptr;
        if (i >= 0) given[static_cast<std::size_t>(i)] = args[k];
      }
    }
    Issues issues;
    return finish(assemble(info, callable, given.data(), issues), issues, callable);
  });
}

// model.__deepcopy__(memo=None): the layer's deep copy (copy.deepcopy has looked in the memo).
PyObject* model_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "__deepcopy__() takes at most one argument (memo)");
    return nullptr;
  }
  if (nargs == 1 && args[0] != Py_None) {
    if (!PyDict_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "__deepcopy__(): memo must be a dict");
      return nullptr;
    }
    return copy_model(self, args[0]);
  }
  PyObject* memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject* out = copy_model(self, memo);
  Py_DECREF(memo);
  return out;
}

// Model.model_validate(obj): a classmethod of the root as a C function.
PyObject* model_validate(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return c_entry([&]() -> PyObject* {
    PyObject* obj = nullptr;
    if (nargs == 1 && !kwnames) {
      obj = args[0];
    } else {
      Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
      if (nargs + nkw != 1 || (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "obj") != 0)) {
        PyErr_SetString(PyExc_TypeError, "model_validate() takes exactly one argument: obj");
        return nullptr;
      }
      obj = args[0];
    }
    int is = PyObject_IsInstance(obj, cls);
    if (is < 0) return nullptr;
    if (is) return Py_NewRef(obj);
    const Info& info = info_of_class(cls);
    Issues issues;
    PyObject* out = nullptr;
    if (PyDict_Check(obj)) {
      out = from_mapping(info, cls, obj, issues);
    } else {
      int mapping = PyObject_IsInstance(obj, globals().mapping.ptr());
      if (mapping < 0) return nullptr;
      if (mapping) out = from_mapping(info, cls, obj, issues);
      else if (info.from_attributes) out = from_attributes(info, cls, obj, issues);
      else issues.push_back({{}, "expected a mapping or a " + class_name(cls) + ", got " + describe_py(obj)});
    }
    return finish(out, issues, cls);
  });
}

template <class F>
auto guarded(py::handle cls, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const tm::ValidationError& e) {
    raise(e, cls);
  }
}

// a | b of two types.
py::object type_union(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Or(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object annotation_of(const tm::Field& f, py::handle enum_cls, py::handle model_cls) {
  py::module_ builtins = py::module_::import("builtins");
  Globals& G = globals();
  py::object t;
  switch (f.kind) {
    case tm::Kind::Bool: t = builtins.attr("bool"); break;
    case tm::Kind::Int: t = builtins.attr("int"); break;
    case tm::Kind::Float: t = builtins.attr("float"); break;
    case tm::Kind::Str: t = builtins.attr("str"); break;
    case tm::Kind::Path: t = G.path; break;
    case tm::Kind::PathOrStr: t = type_union(G.path, builtins.attr("str")); break;
    case tm::Kind::Enum: t = py::reinterpret_borrow<py::object>(enum_cls); break;
    case tm::Kind::Model: t = py::reinterpret_borrow<py::object>(model_cls); break;
    case tm::Kind::DateTime: t = G.datetime; break;
    case tm::Kind::Dict: t = builtins.attr("dict"); break;
    case tm::Kind::List: t = builtins.attr("list"); break;
    case tm::Kind::Any: t = py::module_::import("typing").attr("Any"); break;
    case tm::Kind::Bytes: t = builtins.attr("bytes"); break;
  }
  if (f.optional) t = type_union(t, py::none());
  return t;
}

py::object bound(const std::optional<double>& b, tm::Kind kind) {
  if (!b) return py::none();
  if (kind == tm::Kind::Int) return py::int_(static_cast<long long>(*b));
  return py::float_(*b);
}

py::object literal_of(const tm::Field& f, py::handle enum_cls, bool record) {
  const Value& v = f.literal;
  if (v.is_none()) return py::none();
  switch (f.kind) {
    case tm::Kind::Enum: return enum_cls(bind::from_value(v));
    case tm::Kind::Path: return globals().path(bind::from_value(v));
    default: break;
  }
  if (record && v.is_map()) throw tarvik::RuntimeError("field " + f.name + ": a dict default needs a factory");
  py::object out = bind::from_value(v);
  if (record && v.is_list()) return py::tuple(out);
  return out;
}

py::object factory_of(const tm::Field& f, py::handle model_cls) {
  Globals& G = globals();
  py::module_ builtins = py::module_::import("builtins");
  switch (f.factory) {
    case tm::Factory::None: return py::object();
    case tm::Factory::Now: return G.datetime_now;
    case tm::Factory::Model: return py::reinterpret_borrow<py::object>(model_cls);
    case tm::Factory::EmptyDict: return builtins.attr("dict");
    case tm::Factory::EmptyList: return builtins.attr("list");
    case tm::Factory::WallClock: return G.wall_clock;
    case tm::Factory::Monotonic: return G.monotonic;
    case tm::Factory::Custom: break;
  }
  throw tarvik::RuntimeError("field " + f.name + ": its default factory must be given when the class is made");
}

}  // namespace

namespace detail {

py::handle type_of(py::handle obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())); }

void OwnCall::take(py::handle cls) {
  init = cls.attr("__init__");
  new_ = cls.attr("__new__");
  tag = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_version_tag;
}

bool OwnCall::in_force(PyTypeObject* type) {
  if (type->tp_version_tag == tag && tag != 0) return true;
  PyObject* cls = reinterpret_cast<PyObject*>(type);
  PyObject* i = PyObject_GetAttrString(cls, "__init__");
  PyObject* n = i ? PyObject_GetAttrString(cls, "__new__") : nullptr;
  bool same = i == init.ptr() && n == new_.ptr();
  Py_XDECREF(i);
  Py_XDECREF(n);
  if (PyErr_Occurred()) PyErr_Clear();
  if (same) tag = type->tp_version_tag;  // the lookups gave the type a tag again
  return same;
}

PyObject* call_through_init(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* tuple = PyTuple_New(nargs);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  PyObject* kwargs = nullptr;
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    kwargs = PyDict_New();
    for (Py_ssize_t k = 0; kwargs && k < PyTuple_GET_SIZE(kwnames); ++k)
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) Py_CLEAR(kwargs);
    if (!kwargs) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  PyObject* r = PyType_Type.tp_call(type, tuple, kwargs);
  Py_DECREF(tuple);
  Py_XDECREF(kwargs);
  return r;
}

std::string qualified_name(py::handle cls) { return py::str(cls.attr("__qualname__")).cast<std::string>(); }

py::object class_of_schema(const tm::Schema* schema) {
  for (auto it = globals().classes.rbegin(); it != globals().classes.rend(); ++it)
    if (it->first == schema) return it->second;
  throw tarvik::RuntimeError("model " + schema->name + " has no class yet");
}

void register_class(const tm::Schema* schema, py::object cls) { globals().classes.emplace_back(schema, std::move(cls)); }

FieldSetup setup_field(const tm::Field& f, py::handle enums, const Defaults& defaults, bool record) {
  FieldSetup s;
  PyObject* name = PyUnicode_InternFromString(f.name.c_str());
  if (!name) throw py::error_already_set();
  s.name = py::reinterpret_steal<py::object>(name);
  if (f.kind == tm::Kind::Enum) s.enum_cls = enums.attr(std::string(f.enumeration->name).c_str());
  if (f.kind == tm::Kind::Model) s.model_cls = class_of_schema(f.model);
  FieldInfo& fi = s.info;
  fi.name = f.name;
  fi.default_value = py::ellipsis();
  fi.default_factory = py::none();
  if (defaults.values.contains(s.name)) {
    s.required = false;
    s.literal = defaults.values[s.name];
  } else if (defaults.factories.contains(s.name)) {
    s.required = false;
    s.factory = defaults.factories[s.name];
  } else if (!f.required) {
    s.required = false;
    if (f.factory == tm::Factory::None) s.literal = literal_of(f, s.enum_cls, record);
    else s.factory = factory_of(f, s.model_cls);
  }
  fi.required = s.required;
  if (s.factory) fi.default_factory = s.factory;
  else if (!s.required) fi.default_value = s.literal;
  fi.annotation = annotation_of(f, s.enum_cls, s.model_cls);
  fi.description = f.description.empty() ? py::object(py::none()) : py::object(py::str(f.description));
  fi.ge = bound(f.ge, f.kind);
  fi.le = bound(f.le, f.kind);
  return s;
}

}  // namespace detail

namespace {

void def_frozen_hash(py::handle cls);

py::object make_class(const tm::Schema& schema, py::handle base, py::dict ns, py::object enums,
                      const Defaults& defaults) {
  auto* info = new Info();
  py::object table = new_table(info);
  info->schema = &schema;
  py::dict config = ns["model_config"];
  info->from_attributes = config.contains("from_attributes") && py::bool_(config["from_attributes"]);

  py::dict fields;
  for (const tm::Field& f : schema.fields) {
    FieldSetup setup = detail::setup_field(f, enums, defaults, false);
    Slot s;
    s.field = &f;
    s.required = setup.required;
    s.name = setup.name;
    s.enum_cls = setup.enum_cls;
    s.model_cls = setup.model_cls;
    s.literal = setup.literal;
    s.factory = setup.factory;
    s.bounded = f.ge || f.le;
    take_members(s);
    fields[s.name] = py::cast(std::move(setup.info));
    info->slots.push_back(std::move(s));
  }
  py::dict layout;
  for (const Slot& s : info->slots) layout[s.name] = py::none();
  info->layout = layout;

  ns["__qualname__"] = schema.name;
  ns["__doc__"] = schema.doc.empty() ? py::object(py::none()) : py::object(py::str(schema.doc));
  ns["model_fields"] = fields;
  ns["__model_schema__"] = table;  // taken by the class once made
  py::object type = py::module_::import("builtins").attr("type");
  py::object cls = type(schema.name, py::make_tuple(base), ns);
  if (schema.frozen) def_frozen_hash(cls);
  detail::register_class(&schema, cls);
  auto* cls_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  claim(info, cls);
  info->own_call.take(cls);
  info->own_vectorcall = true;
  cls_type->tp_vectorcall = &model_vectorcall;
  return cls;
}

// The plain-value form of one field value.
Value plain(py::handle v) {
  Globals& G = globals();
  if (instance_of(v, G.root)) return to_value(v);
  if (instance_of(v, G.datetime)) return bind::to_value(v.attr("isoformat")());
  if (instance_of(v, G.path_like)) return bind::to_value(G.fspath(v));
  return bind::to_value(v);
}

// ---- fields declared by a Python subclass ----

[[noreturn]] void unusable(py::handle cls, const std::string& name, py::handle annotation, const std::string& why) {
  throw py::type_error(detail::qualified_name(cls) + "." + name + ": annotation " + py::repr(annotation).cast<std::string>() +
                       " " + why);
}

// An annotation that names something not defined (yet): the class waits for its first use.
struct Unresolved {
  std::string field;
  std::string annotation;
  std::string why;
};

// Where a subclass's annotation texts are evaluated: its module's names, the names of the
// function that made the class (as they are now: its frame is kept while the class waits), the
// class's own namespace and the class itself.
struct Scope {
  py::handle cls;
  py::object globals;
  py::object locals;
};

Scope scope_of(py::handle cls, py::handle captured) {
  Scope sc{cls, py::dict(), py::dict()};
  py::object module = py::module_::import("sys").attr("modules").attr("get")(cls.attr("__module__"));
  if (!module.is_none()) sc.globals = module.attr("__dict__");
  py::dict locals;
  if (PyFrame_Check(captured.ptr())) {
    py::object names = py::reinterpret_steal<py::object>(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(captured.ptr())));
    if (!names) throw py::error_already_set();
    if (PyDict_Check(names.ptr()))
      for (auto kv : py::reinterpret_borrow<py::dict>(names)) locals[kv.first] = kv.second;
  }
  for (auto kv : py::reinterpret_borrow<py::dict>(copy_dict(cls.attr("__dict__")))) locals[kv.first] = kv.second;
  locals[cls.attr("__name__")] = cls;
  sc.locals = locals;
  return sc;
}

// The value of an annotation given as text (or a forward reference): a name not defined yet is
// Unresolved, any other failure a TypeError naming the annotation.
py::object evaluate(const Scope& sc, const std::string& name, py::handle a) {
  py::object text = py::reinterpret_borrow<py::object>(a);
  if (!PyUnicode_Check(a.ptr())) text = a.attr("__forward_arg__");
  try {
    return py::eval(py::reinterpret_borrow<py::str>(text), sc.globals, sc.locals);
  } catch (py::error_already_set& bad) {
    if (bad.matches(PyExc_NameError))
      throw Unresolved{name, py::repr(text).cast<std::string>(), std::string(py::str(bad.value()))};
    if (!bad.matches(PyExc_Exception)) throw;
    unusable(sc.cls, name, text, "cannot be evaluated: " + std::string(py::str(bad.value())));
  }
}

// The rule of annotation `a` for field `f` (its kind, optional-ness, classes and element rule)
// in `s`, or a TypeError naming the annotation.
void rule_of(const Scope& sc, const std::string& name, py::handle a, tm::Field& f, Slot& s) {
  py::handle cls = sc.cls;
  py::module_ builtins = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  Globals& G = globals();
  if (PyUnicode_Check(a.ptr()) || py::isinstance(a, typing.attr("ForwardRef"))) {
    py::object value = evaluate(sc, name, a);
    rule_of(sc, name, value, f, s);
    return;
  }
  struct Plain {
    py::object type;
    tm::Kind kind;
  };
  const Plain plain_types[] = {
      {builtins.attr("bool"), tm::Kind::Bool},   {builtins.attr("int"), tm::Kind::Int},
      {builtins.attr("float"), tm::Kind::Float}, {builtins.attr("str"), tm::Kind::Str},
      {builtins.attr("bytes"), tm::Kind::Bytes}, {builtins.attr("list"), tm::Kind::List},
      {builtins.attr("dict"), tm::Kind::Dict},   {typing.attr("Any"), tm::Kind::Any},
      {G.path, tm::Kind::Path},                  {G.datetime, tm::Kind::DateTime},
  };
  for (const Plain& p : plain_types)
    if (a.is(p.type)) {
      f.kind = p.kind;
      return;
    }
  if (PyType_Check(a.ptr())) {
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(a.ptr()), reinterpret_cast<PyTypeObject*>(G.root.ptr()))) {
      // Only the name is needed now: the class's table is read when a value is checked, so the
      // class may be this one or one whose fields wait for their first use.
      f.kind = tm::Kind::Model;
      auto named = std::make_shared<tm::Schema>();
      named->name = py::str(a.attr("__name__")).cast<std::string>();
      f.model = named.get();
      s.model_name = named;
      s.model_cls = py::reinterpret_borrow<py::object>(a);
      return;
    }
    // A public enumeration of the library (its table gives the members' values).
    py::module_ types = py::module_::import("tarvik.core.types");
    std::string type_name = py::str(a.attr("__name__")).cast<std::string>();
    if (py::hasattr(types, type_name.c_str()) && a.is(types.attr(type_name.c_str()))) {
      try {
        f.enumeration = &tm::find_enum(type_name);
        f.kind = tm::Kind::Enum;
        s.enum_cls = py::reinterpret_borrow<py::object>(a);
        return;
      } catch (const tarvik::RuntimeError&) {
      }
    }
    unusable(cls, name, a, "is not a type the model layer takes");
  }
  py::object origin = typing.attr("get_origin")(a);
  py::tuple args = typing.attr("get_args")(a);
  py::object union_type = typing.attr("Union"), new_union = py::module_::import("types").attr("UnionType");
  if (origin.is(union_type) || origin.is(new_union)) {
    py::object none_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
    py::list rest;
    for (py::handle x : args)
      if (!x.is(none_type)) rest.append(x);
    if (py::len(rest) != 1 || py::len(args) != 2) unusable(cls, name, a, "is a union the model layer cannot take (only X | None)");
    rule_of(sc, name, rest[0], f, s);
    f.optional = true;
    return;
  }
  py::object list_type = builtins.attr("list"), dict_type = builtins.attr("dict"), str_type = builtins.attr("str");
  bool is_list = origin.is(list_type);
  bool is_dict = origin.is(dict_type);
  if ((is_list && py::len(args) == 1) || (is_dict && py::len(args) == 2)) {
    if (is_dict && !py::object(args[0]).is(str_type)) unusable(cls, name, a, "needs text keys (dict[str, ...])");
    auto element = std::make_shared<tm::Field>();
    element->name = name;
    auto item = std::make_shared<Slot>();
    rule_of(sc, name, args[is_dict ? 1 : 0], *element, *item);
    item->field = element.get();
    take_members(*item);
    item->own = element;
    item->required = false;
    f.kind = is_dict ? tm::Kind::Dict : tm::Kind::List;
    s.item = item;
    return;
  }
  unusable(cls, name, a, "is not a type the model layer takes");
}

// A default shared by every instance must not be changed through one: a default that cannot be
// hashed (a list, a dict, a model that is not frozen, ...) is deep-copied for each instance.
bool mutable_default(py::handle v) {
  if (PyObject_Hash(v.ptr()) != -1) return false;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return true;
}

// hash() of a frozen model: its class and its field values.
py::object frozen_hash(py::object self) {
  Depth depth(" in a model's hash");
  depth.check();
  const Info& inf = info_of(self);
  py::object d = instance_dict(self);
  py::tuple values(inf.slots.size());
  for (std::size_t i = 0; i < inf.slots.size(); ++i) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), inf.slots[i].name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(v ? v : Py_None));
  }
  Py_hash_t h = PyObject_Hash(py::make_tuple(type_of(self), values).ptr());
  if (h == -1) throw py::error_already_set();
  return py::int_(static_cast<long long>(h));
}

// The same as a C slot: hash() reaches it without a method call.
Py_hash_t frozen_hash_slot(PyObject* self) {
  Depth depth(" in a model's hash");
  if (!depth) return -1;
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  if (!d) return -1;
  const Info* inf = nullptr;
  try {
    inf = &info_of(self);
  } catch (py::error_already_set& e) {
    Py_DECREF(d);
    e.restore();
    return -1;
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(inf->slots.size());
  PyObject* values = PyTuple_New(n);
  if (!values) {
    Py_DECREF(d);
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyDict_GetItemWithError(d, inf->slots[static_cast<std::size_t>(i)].name.ptr());
    if (!v && PyErr_Occurred()) {
      Py_DECREF(values);
      Py_DECREF(d);
      return -1;
    }
    PyTuple_SET_ITEM(values, i, Py_NewRef(v ? v : Py_None));
  }
  Py_DECREF(d);
  PyObject* pair = PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), values);
  Py_DECREF(values);
  if (!pair) return -1;
  Py_hash_t h = PyObject_Hash(pair);
  Py_DECREF(pair);
  return h;
}

void def_frozen_hash(py::handle cls) {
  def_method(cls, "__hash__", &frozen_hash);
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_hash = &frozen_hash_slot;
}

// The settings a subclass's model_config may give; anything else is refused when the class is
// made, never dropped.
struct Settings {
  bool frozen = false;
  bool from_attributes = false;
};

Settings own_settings(py::handle cls, py::handle config, Settings s) {
  if (!PyDict_Check(config.ptr()))
    throw py::type_error(detail::qualified_name(cls) + ".model_config must be a dict, got " + describe_py(config));
  for (auto kv : py::reinterpret_borrow<py::dict>(config)) {
    std::string key = py::str(kv.first).cast<std::string>();
    if ((key == "frozen" || key == "from_attributes") && !PyBool_Check(kv.second.ptr()))
      throw py::type_error(detail::qualified_name(cls) + ".model_config: setting '" + key + "' must be True or False, got " +
                           describe_py(kv.second));
    if (key == "ignored_types") {
      bool types = PyTuple_Check(kv.second.ptr());
      for (py::handle t : types ? py::reinterpret_borrow<py::tuple>(kv.second) : py::tuple())
        types = types && PyType_Check(t.ptr());
      if (!types)
        throw py::type_error(detail::qualified_name(cls) + ".model_config: setting 'ignored_types' must be a tuple of "
                             "types, got " + describe_py(kv.second));
    }
    if (key == "frozen") s.frozen = py::bool_(py::reinterpret_borrow<py::object>(kv.second));
    else if (key == "from_attributes") s.from_attributes = py::bool_(py::reinterpret_borrow<py::object>(kv.second));
    else if (key != "ignored_types")
      throw py::type_error(detail::qualified_name(cls) + ".model_config: setting " + py::repr(kv.first).cast<std::string>() +
                           " is not supported (the model layer takes frozen, from_attributes and ignored_types)");
  }
  return s;
}

void add_subclass_fields(py::handle cls, bool resolving = false);

// The member kinds that are no fields for a subclass: the layer's, and the "ignored_types" of
// its own model_config, else of its model base's.
py::tuple ignored_types(PyObject* own_config, py::handle base) {
  py::object config = own_config ? py::reinterpret_borrow<py::object>(own_config) : py::getattr(base, "model_config", py::none());
  py::tuple out = ignored_member_kinds();
  if (!PyDict_Check(config.ptr())) return out;
  PyObject* extra = PyDict_GetItemString(config.ptr(), "ignored_types");
  if (!extra || !PyTuple_Check(extra)) return out;
  PyObject* joined = PySequence_Concat(out.ptr(), extra);
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(joined);
}

// The nearest model base of `cls`.
py::handle model_base(py::handle cls) {
  auto* root = reinterpret_cast<PyTypeObject*>(globals().root.ptr());
  py::tuple mro = py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"));
  for (std::size_t i = 1; i < mro.size(); ++i)
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(mro[i].ptr()), root)) return mro[i];
  return globals().root;
}

// A field of a base assigned anew in the subclass without an annotation would keep the base's
// rule with a value that looks like a default but is none: refused.
void refuse_unannotated_overrides(py::handle cls, const Info& base, py::handle annotations, py::handle ignored) {
  PyObject* ns = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  for (const Slot& s : base.slots) {
    PyObject* v = PyDict_GetItemWithError(ns, s.name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    int in = PyDict_Contains(annotations.ptr(), s.name.ptr());
    if (in < 0) throw py::error_already_set();
    if (in || PyObject_IsInstance(v, ignored.ptr()) == 1) continue;
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::type_error(detail::qualified_name(cls) + "." + s.field->name +
                         ": a field of the base given a value without an annotation; annotate it to give it a "
                         "default (" + s.field->name + ": <type> = " + py::repr(v).cast<std::string>() + ")");
  }
}

// The frame of the code that made `cls` (its class statement or type() call): the innermost
// one running the scope the class's __qualname__ names ("f.<locals>.A": f), else the innermost
// outside __init_subclass__ hooks (a base's Python hook runs between the two).
py::object making_frame(py::handle cls) {
  std::string scope = detail::qualified_name(cls);
  std::size_t dot = scope.rfind('.');
  scope = dot == std::string::npos ? std::string() : scope.substr(0, dot);
  constexpr std::string_view locals_part = ".<locals>";
  if (scope.ends_with(locals_part)) scope.resize(scope.size() - locals_part.size());
  PyFrameObject* top = PyEval_GetFrame();
  py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(top));
  py::object fallback;
  for (int depth = 0; frame && depth < 256; ++depth) {
    auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
    if (!scope.empty() && py::str(code.attr("co_qualname")).cast<std::string>() == scope) return frame;
    if (!fallback && py::str(code.attr("co_name")).cast<std::string>() != "__init_subclass__") fallback = frame;
    if (scope.empty() && fallback) break;
    frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
  }
  return fallback;
}

// A Python subclass's annotated names become its fields (after the base's; one of the base's
// declared again keeps its place), and its model_config is applied. A class made here already
// has its table. An annotation naming what is not defined yet leaves the class waiting: its
// fields are made at its first use (resolve_pending).
void add_subclass_fields(py::handle cls, bool resolving) {
  static PyObject* schema_key = PyUnicode_InternFromString("__model_schema__");
  static PyObject* scope_key = PyUnicode_InternFromString("__model_scope__");
  static PyObject* config_key = PyUnicode_InternFromString("model_config");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* ns = type->tp_dict;
  if (table_of(type)) return;  // made already (by a use while a base's hook ran)
  if (!resolving) {
    // A class the factory makes brings its table, not yet taken. Any other table in the
    // namespace belongs to another class (one a decorator remade this one from): this class's
    // own fields are read afresh.
    PyObject* own = PyDict_GetItemWithError(ns, schema_key);
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    if (Info* brought = info_in(own); brought && !brought->claimed) return;
  }
  // The frame of the function that made the class, for annotation texts that name its locals.
  py::object captured = py::none();
  if (resolving) {
    PyObject* c = PyDict_GetItemWithError(ns, scope_key);
    if (!c && PyErr_Occurred()) throw py::error_already_set();
    if (c) captured = py::reinterpret_borrow<py::object>(c);
  } else if (py::object made = making_frame(cls)) {
    auto* frame = reinterpret_cast<PyFrameObject*>(made.ptr());
    py::object locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
    py::object frame_globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(frame));
    if (!locals || !frame_globals) throw py::error_already_set();
    if (!locals.is(frame_globals)) captured = made;
  }
  auto wait = [&] {
    cls.attr("__model_scope__") = captured;
    cls.attr("__model_schema__") = py::none();
  };
  if (!resolving) {
    // A base that waits for its first use: so does this class.
    py::tuple mro = py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"));
    for (std::size_t i = 1; i < mro.size(); ++i) {
      PyObject* own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(mro[i].ptr())->tp_dict, schema_key);
      if (!own && PyErr_Occurred()) throw py::error_already_set();
      if (own == Py_None) {
        wait();
        return;
      }
      if (own) break;
    }
  }
  // Fields come from the first model base: another base whose fields that one lacks would
  // lose them.
  py::handle base_cls = model_base(cls);
  const Info& first = info_of_class(base_cls);
  for (py::handle b : py::reinterpret_borrow<py::tuple>(cls.attr("__bases__"))) {
    if (!PyType_Check(b.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(b.ptr()),
                                                     reinterpret_cast<PyTypeObject*>(globals().root.ptr())))
      continue;
    for (const Slot& other : info_of_class(b).slots)
      if (std::none_of(first.slots.begin(), first.slots.end(), [&](const Slot& x) { return x.field->name == other.field->name; }))
        throw py::type_error(detail::qualified_name(cls) + ": the fields of more than one model base cannot be joined (" +
                             detail::qualified_name(b) + "." + other.field->name + ")");
  }
  const Info& base = first;
  py::module_ typing = py::module_::import("typing");
  py::object annotations = py::module_::import("inspect").attr("get_annotations")(cls);
  PyObject* own_config = PyDict_GetItemWithError(ns, config_key);
  if (!own_config && PyErr_Occurred()) throw py::error_already_set();
  Settings settings{base.schema->frozen, base.from_attributes};
  if (own_config) settings = own_settings(cls, own_config, settings);
  refuse_unannotated_overrides(cls, base, annotations, ignored_types(own_config, base_cls));

  Scope sc = scope_of(cls, captured);

  py::object class_var = typing.attr("ClassVar");
  // A class variable is no field; one in the place of a base's field would leave that field
  // without its default.
  auto class_variable = [&](const std::string& name) {
    if (std::any_of(base.slots.begin(), base.slots.end(), [&](const Slot& x) { return x.field->name == name; }))
      throw py::type_error(detail::qualified_name(cls) + "." + name +
                           ": a field of the base cannot be made a class variable; annotate it with the field's "
                           "type to give it a default");
  };
  std::vector<std::pair<py::object, py::object>> declared;
  for (auto item : py::reinterpret_borrow<py::dict>(annotations)) {
    py::object a = py::reinterpret_borrow<py::object>(item.second);
    std::string name = py::str(item.first).cast<std::string>();
    if (PyUnicode_Check(a.ptr())) {
      try {
        a = evaluate(sc, name, a);
      } catch (const Unresolved&) {
        // ClassVar texts are no fields; anything else waits with the class.
        if (py::str(item.second).cast<std::string>().find("ClassVar") != std::string::npos) {
          class_variable(name);
          continue;
        }
        if (resolving) throw;
        wait();
        return;
      }
    }
    if (a.is(class_var) || typing.attr("get_origin")(a).is(class_var)) {
      class_variable(name);
      continue;
    }
    declared.emplace_back(py::reinterpret_borrow<py::object>(item.first), a);
  }


  auto info = std::make_unique<Info>();
  info->own_schema = std::make_unique<tm::Schema>();
  info->own_schema->name = py::str(cls.attr("__name__")).cast<std::string>();
  info->own_schema->frozen = settings.frozen;
  info->schema = info->own_schema.get();
  info->slots = base.slots;
  for (Slot& s : info->slots) own_items(s);
  info->from_attributes = settings.from_attributes;
  py::object fields = copy_dict(base_cls.attr("model_fields"));
  for (auto& [key, a] : declared) {
    if (!PyUnicode_Check(key.ptr())) continue;
    std::string name = key.cast<std::string>();
    if (name.empty() || name[0] == '_')
      unusable(cls, name, a, "names a private attribute: a field name must not start with an underscore");
    auto f = std::make_shared<tm::Field>();
    f->name = name;
    Slot s;
    try {
      rule_of(sc, name, a, *f, s);
    } catch (const Unresolved&) {
      // A name inside the annotation (list["X"], Optional["X"]) not defined yet.
      if (resolving) throw;
      wait();
      return;
    }
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    if (!interned) throw py::error_already_set();
    s.name = py::reinterpret_steal<py::object>(interned);
    FieldInfo fi;
    fi.name = name;
    fi.annotation = a;
    fi.default_value = py::ellipsis();
    fi.default_factory = py::none();
    fi.description = fi.ge = fi.le = py::none();
    PyObject* def = PyDict_GetItemWithError(ns, s.name.ptr());
    if (!def && PyErr_Occurred()) throw py::error_already_set();
    if (def) {
      py::handle d(def);
      s.required = f->required = false;
      s.copied = mutable_default(d);
      s.literal = py::reinterpret_borrow<py::object>(d);
      fi.default_value = py::reinterpret_borrow<py::object>(d);
    }
    fi.required = s.required;
    s.field = f.get();
    take_members(s);
    s.own = f;
    auto at = std::find_if(info->slots.begin(), info->slots.end(), [&](const Slot& x) { return x.field->name == name; });
    if (at != info->slots.end()) *at = std::move(s);
    else info->slots.push_back(std::move(s));
    fields[key] = py::cast(std::move(fi));
  }
  py::dict layout;
  for (const Slot& s : info->slots) layout[s.name] = py::none();
  info->layout = layout;
  Info* raw = info.release();
  py::object table = new_table(raw);
  // Making the fields ran Python code: another thread (or a use inside an annotation) may have
  // made the table meanwhile. Callers hold references into that one: it is never replaced.
  if (table_of(type)) return;
  // Its own table and fields; the class's construction goes through __init__, which reads them.
  // Nothing between the check above and here runs Python code.
  cls.attr("__model_schema__") = table;
  claim(raw, cls);
  cls.attr("model_fields") = fields;
  if (resolving && PyObject_DelAttr(cls.ptr(), scope_key) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  // The class's own call, as a class made here has, while it keeps the root's __init__ and
  // __new__ (one of its own, or one given later, goes through type.__call__).
  py::handle root = globals().root;
  if (cls.attr("__init__").is(root.attr("__init__")) && cls.attr("__new__").is(root.attr("__new__"))) {
    raw->own_call.take(cls);
    raw->own_vectorcall = true;
    type->tp_vectorcall = &model_vectorcall;
  }
  if (own_config) {
    // The settings in force: the base's with the subclass's own over them.
    py::dict merged;
    for (py::handle b : py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"))) {
      if (b.is(cls) || !py::hasattr(b, "model_config")) continue;
      merged = py::reinterpret_borrow<py::dict>(copy_dict(b.attr("model_config")));
      break;
    }
    for (auto kv : py::reinterpret_borrow<py::dict>(own_config)) merged[kv.first] = kv.second;
    cls.attr("model_config") = merged;
    if (settings.frozen != base.schema->frozen) {
      if (settings.frozen) def_frozen_hash(cls);
      else cls.attr("__hash__") = py::none();
    }
  }
  // A frozen class that keeps the inherited hash hashes through the slot, as its base does.
  static PyObject* hash_key = PyUnicode_InternFromString("__hash__");
  int own_hash = PyDict_Contains(ns, hash_key);
  if (own_hash < 0) throw py::error_already_set();
  if (settings.frozen && !own_hash) type->tp_hash = &frozen_hash_slot;
}

// Makes the fields of a class that waited for its first use (its bases' first); a name still
// not defined is a TypeError that says how to write it.
void resolve_pending(py::handle cls) {
  try {
    add_subclass_fields(cls, true);
  } catch (const Unresolved& u) {
    throw py::type_error(detail::qualified_name(cls) + "." + u.field + ": annotation " + u.annotation +
                         " cannot be resolved (" + u.why +
                         "): a name in an annotation is looked up when the class is first used, in its module "
                         "and in the function that made the class; define the class it names before that use");
  }
}

// model_dump(): nested models as dicts (also inside the lists and dicts of a subclass's typed
// fields). A model met again within its own dump gives the same dict: the dump has the
// model's cycles.
py::object dump(py::handle self) {
  thread_local std::vector<std::pair<PyObject*, PyObject*>> dumping;  // model -> its dict
  Depth depth(" in model_dump");
  depth.check();
  for (const auto& [model, out] : dumping)
    if (model == self.ptr()) return py::reinterpret_borrow<py::object>(out);
  py::handle cls = type_of(self);
  const Info& info = info_of_class(cls);
  py::object d = instance_dict(self);
  py::dict out;
  dumping.emplace_back(self.ptr(), out.ptr());
  struct Pop {
    ~Pop() { dumping.pop_back(); }
  } pop;
  std::function<py::object(const Slot*, py::handle)> value_of = [&](const Slot* s, py::handle v) -> py::object {
    if (instance_of(v, globals().root)) {
      // A nested model's own model_dump, when its class has one; the cycle's dict otherwise.
      py::object method = type_of(v).attr("model_dump");
      if (method.is(globals().root.attr("model_dump"))) return dump(v);
      return v.attr("model_dump")();
    }
    if (s && s->item && PyList_CheckExact(v.ptr())) {
      py::list items = py::reinterpret_steal<py::list>(PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr())));
      if (!items) throw py::error_already_set();
      py::list r;
      for (py::handle x : items) r.append(value_of(s->item.get(), x));
      return r;
    }
    if (s && s->item && PyDict_CheckExact(v.ptr())) {
      py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(v.ptr()));
      if (!copy) throw py::error_already_set();
      py::dict r;
      for (auto kv : copy) r[kv.first] = value_of(s->item.get(), kv.second);
      return r;
    }
    return py::reinterpret_borrow<py::object>(v);
  };
  for (const Slot& s : info.slots) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), s.name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    out[s.name] = value_of(&s, v);
  }
  return out;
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
        py::handle cls = type_of(self);
        if (!args.empty())
          throw py::type_error(class_name(cls) + "() takes keyword arguments only");
        const Info& info = info_of_class(cls);
        Values given(info.slots.size());
        if (!given_from_dict(info, kwargs.ptr(), given.data())) throw py::error_already_set();
        Issues issues;
        PyObject* out = finish(assemble(info, cls, given.data(), issues, self.ptr()), issues, cls);
        if (!out) throw py::error_already_set();
        Py_DECREF(out);
      },
      py::name("init"), py::is_method(root)));

  def_classmethod(root, "__init_subclass__", [](py::object cls, py::kwargs kwargs) {
    add_subclass_fields(cls);
    PyObject* base_hook = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__init_subclass__");
    if (!base_hook) throw py::error_already_set();
    py::object hook = py::reinterpret_steal<py::object>(base_hook);
    hook(**kwargs);
  });

  def_method(root, "__setattr__", [](py::object self, py::object name, py::object value) {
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
    py::handle cls = type_of(self);
    guarded(cls, [&] {
      if (info_of_class(cls).schema->frozen) throw tm::ValidationError({py::str(name).cast<std::string>()}, "instance is frozen");
    });
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) < 0) throw py::error_already_set();
  });

  // Equality and repr reach nested values through PyObject_RichCompare and PyObject_Repr, which
  // count each level against the recursion limit themselves.
  def_method(root, "__eq__", [](py::object self, py::object other) -> py::object {
    if (!instance_of(other, globals().root)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (type_of(self).ptr() != type_of(other).ptr()) return py::bool_(false);
    if (self.is(other)) return py::bool_(true);
    // Models that hold themselves: a pair met again while it is being compared is taken as
    // equal (it is equal if everything else is).
    thread_local std::vector<std::pair<PyObject*, PyObject*>> comparing;
    std::pair<PyObject*, PyObject*> pair{self.ptr(), other.ptr()};
    if (std::find(comparing.begin(), comparing.end(), pair) != comparing.end()) return py::bool_(true);
    comparing.push_back(pair);
    struct Pop {
      ~Pop() { comparing.pop_back(); }
    } pop;
    return py::bool_(instance_dict(self).equal(instance_dict(other)));
  });
  root.attr("__hash__") = py::none();

  def_method(root, "__repr__", [](py::object self) -> std::string {
    // A model met again inside its own repr reads "...".
    ReprScope scope(self);
    if (scope.recursive()) return "...";
    const Info& info = info_of(self);
    py::object d = instance_dict(self);
    std::string out = class_name(type_of(self)) + "(";
    bool first = true;
    for (const Slot& s : info.slots) {
      PyObject* v = PyDict_GetItemWithError(d.ptr(), s.name.ptr());
      if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      if (!first) out += ", ";
      first = false;
      out += s.field->name + "=" + py::repr(v).cast<std::string>();
    }
    return out + ")";
  });

  def_method(root, "__getstate__", [](py::object self) {
    py::dict state;
    state[globals().dict_key] = copy_dict(instance_dict(self));
    state[globals().fields_set_key] = copy_set(fields_set_of(self));
    return state;
  });
  bind::set_method(root, "__setstate__", py::cpp_function(
      [](py::object self, py::dict state) {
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
        py::handle cls = type_of(self);
        py::object copy = new_instance(cls);
        py::object d = copy_dict(instance_dict(self));
        if (deep) {
          // The layer's deep copy; the model met again inside is the copy.
          py::dict memo;
          memo[py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.ptr()))] = copy;
          PyObject* copied = deep_copy(d.ptr(), memo.ptr());
          if (!copied) throw py::error_already_set();
          d = py::reinterpret_steal<py::object>(copied);
        }
        py::object names = copy_set(fields_set_of(self));
        if (!update.is_none()) {
          for (py::handle item : update.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (PyDict_SetItem(d.ptr(), kv[0].ptr(), kv[1].ptr()) < 0) throw py::error_already_set();
            if (PySet_Add(names.ptr(), kv[0].ptr()) < 0) throw py::error_already_set();
          }
        }
        store(copy, d, names);
        return copy;
      },
      py::kw_only(), py::arg("update") = py::none(), py::arg("deep") = false);

  using Dump = Typed<"dict[str, Any]">;
  def_method(root, "model_dump", [](py::object self) -> Dump { return Dump(dump(self)); });

  def_property(root, "model_fields_set",
               [](py::object self) -> Typed<"set[str]"> { return copy_set(fields_set_of(self)); });

  m.attr("BaseModel") = root;
}

}  // namespace

namespace {

// The owner of one function of a class: an object whose type carries the class's qualified
// name, so that the function bound to it reads "Class.name". It holds the function it calls
// and the method table entry the bound function reads; the class keeps the function, the
// function its owner, nothing keeps the class.
struct Forward {
  PyObject_HEAD
  PyObject* target;
  PyMethodDef def;
};

PyObject* forward_call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<Forward*>(self)->target, args, static_cast<size_t>(nargsf), kwnames);
}

void forward_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<Forward*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(f->target);
  std::free(const_cast<char*>(f->def.ml_name));
  std::free(const_cast<char*>(f->def.ml_doc));
  type->tp_free(self);
  Py_DECREF(type);
}

// A new owner type named after `cls` (a reference).
PyObject* forward_type(py::handle cls) {
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&forward_dealloc)}, {0, nullptr}};
  static PyType_Spec spec = {"tarvik._model.function_owner", static_cast<int>(sizeof(Forward)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  if (PyObject_SetAttrString(type, "__qualname__", cls.attr("__qualname__").ptr()) < 0 ||
      PyObject_SetAttrString(type, "__module__", cls.attr("__module__").ptr()) < 0) {
    Py_DECREF(type);
    throw py::error_already_set();
  }
  return type;
}

}  // namespace

py::object class_function(py::handle cls, py::handle fn) {
  give_text_signature(fn);
  auto* func = reinterpret_cast<PyCFunctionObject*>(fn.ptr());
  py::object type = py::reinterpret_steal<py::object>(forward_type(cls));
  auto* owner = PyObject_New(Forward, reinterpret_cast<PyTypeObject*>(type.ptr()));
  if (!owner) throw py::error_already_set();
  owner->target = Py_NewRef(fn.ptr());
  owner->def = PyMethodDef{strdup(func->m_ml->ml_name),
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&forward_call)),
                           METH_FASTCALL | METH_KEYWORDS,
                           func->m_ml->ml_doc ? strdup(func->m_ml->ml_doc) : nullptr};
  py::object owner_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(owner));
  if (!owner->def.ml_name) throw std::bad_alloc();
  PyObject* module = PyObject_GetAttrString(cls.ptr(), "__module__");
  if (!module) throw py::error_already_set();
  PyObject* out = PyCFunction_NewEx(&owner->def, owner_obj.ptr(), module);
  Py_DECREF(module);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

py::object base_model() { return globals().root; }
py::object validation_error() { return globals().error; }

py::tuple ignored_member_kinds() {
  py::module_ builtins = py::module_::import("builtins");
  return py::make_tuple(py::module_::import("types").attr("FunctionType"), builtins.attr("classmethod"),
                        builtins.attr("staticmethod"), builtins.attr("property"));
}

bool is_model(py::handle obj) { return instance_of(obj, globals().root); }

namespace {

// The Python ValidationError of `e`: its text, the model, the first failed field (field, loc,
// problem), and every failed field (fields; issues as (loc, problem) pairs; errors()).
py::object text_of(const std::string& s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object loc_tuple(const std::vector<std::string>& loc) {
  py::tuple parts(loc.size());
  for (std::size_t i = 0; i < loc.size(); ++i)
    PyTuple_SET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i), text_of(loc[i]).release().ptr());
  return parts;
}

// The Python ValidationError of `e`: its text, the model and every failed field as (loc,
// problem) pairs; field, loc, problem (of the first) and fields are computed from them.
py::object exception_of(const tm::ValidationError& e) {
  static PyObject* model_name = PyUnicode_InternFromString("model");
  static PyObject* issues_name = PyUnicode_InternFromString("issues");
  PyObject* raw = PyObject_CallOneArg(globals().error.ptr(), text_of(e.what()).ptr());
  if (!raw) throw py::error_already_set();
  py::object exc = py::reinterpret_steal<py::object>(raw);
  const auto& all = e.issues();
  py::tuple issues(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    PyTuple_SET_ITEM(issues.ptr(), static_cast<Py_ssize_t>(i),
                     py::make_tuple(loc_tuple(all[i].loc), text_of(all[i].problem)).release().ptr());
  PyObject* d = PyObject_GenericGetDict(exc.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  py::object attrs = py::reinterpret_steal<py::object>(d);
  if (PyDict_SetItem(d, model_name, text_of(e.model()).ptr()) < 0 || PyDict_SetItem(d, issues_name, issues.ptr()) < 0)
    throw py::error_already_set();
  return exc;
}

}  // namespace

namespace {

// The error of a failed construction, made straight from its issues (the text as
// tm::ValidationError writes it: "Model.field: problem; Model.other: problem").
void set_error(const Issues& issues, py::handle cls) {
  static PyObject* model_name = PyUnicode_InternFromString("model");
  static PyObject* issues_name = PyUnicode_InternFromString("issues");
  const char* model = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name;
  std::string text;
  for (const auto& issue : issues) {
    if (!text.empty()) text += "; ";
    text += model;
    for (const std::string& part : issue.loc) {
      text += '.';
      text += part;
    }
    text += ": ";
    text += issue.problem;
  }
  py::tuple all(issues.size());
  for (std::size_t i = 0; i < issues.size(); ++i)
    PyTuple_SET_ITEM(all.ptr(), static_cast<Py_ssize_t>(i),
                     py::make_tuple(loc_tuple(issues[i].loc), text_of(issues[i].problem)).release().ptr());
  PyObject* raw = PyObject_CallOneArg(globals().error.ptr(), text_of(text).ptr());
  if (!raw) throw py::error_already_set();
  py::object exc = py::reinterpret_steal<py::object>(raw);
  PyObject* d = PyObject_GenericGetDict(exc.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  py::object attrs = py::reinterpret_steal<py::object>(d);
  if (PyDict_SetItem(d, model_name, text_of(model).ptr()) < 0 || PyDict_SetItem(d, issues_name, all.ptr()) < 0)
    throw py::error_already_set();
  PyErr_SetObject(globals().error.ptr(), exc.ptr());
}

}  // namespace

void raise(const tm::ValidationError& e, py::handle cls) {
  tm::ValidationError named = e;
  named.set_model(class_name(cls));
  py::object exc = exception_of(named);
  PyErr_SetObject(globals().error.ptr(), exc.ptr());
  throw py::error_already_set();
}

Value to_value(py::handle model) {
  Depth depth(" in a model's plain values");
  depth.check();
  const Info& info = info_of(model);
  Map out;
  for (const Slot& s : info.slots) out.set(Value(s.field->name), plain(model.attr(s.name)));
  return Value(std::move(out));
}

ClassFactory::ClassFactory(py::module_ module, py::object enum_module)
    : module_(std::move(module)), enums_(std::move(enum_module)) {
  globals();
}

py::object ClassFactory::make(const tm::Schema& schema, py::handle base, py::dict model_config,
                              const Defaults& defaults) {
  py::dict config;
  if (py::hasattr(base, "model_config")) config = copy_dict(base.attr("model_config"));
  for (auto item : model_config) config[item.first] = item.second;
  py::dict ns;
  ns["__module__"] = module_.attr("__name__");
  ns["__slots__"] = py::tuple();
  ns["model_config"] = config;
  py::object cls = make_class(schema, base, ns, enums_, defaults);
  module_.attr(schema.name.c_str()) = cls;
  return cls;
}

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

  py::class_<FieldInfo>(m, "FieldInfo")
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
