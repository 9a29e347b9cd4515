// Model layer: the table of each class (owned by its class object) and the factory that makes
// a class from a field table.
#include "bind/model/model_layer.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "bind/model/value_cast.hpp"
#include "bind/pyclass.hpp"
#include "bind/signatures.hpp"

namespace tarvik::bind::model::layer {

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

// The table of each living model class, found by its type at every construction. An entry
// leaves when its class goes away (the weak reference's callback) or its table does, and
// counts only while its weak reference still gives this very class: a table kept alive by the
// collector (its weak reference cleared in the garbage, the callback never run) is never
// found for another class at the same address.
std::unordered_map<PyTypeObject*, Info*>& tables() {
  static auto* map = new std::unordered_map<PyTypeObject*, Info*>();
  return *map;
}

Info* table_of(PyTypeObject* type) {
  auto& map = tables();
  auto it = map.find(type);
  if (it == map.end()) return nullptr;
  Info* info = it->second;
  PyObject* ref = info->owner_ref.ptr();
  if (ref && PyWeakref_GET_OBJECT(ref) == reinterpret_cast<PyObject*>(type)) return info;
  info->owner = nullptr;  // a dead class's entry
  map.erase(it);
  return nullptr;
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

// A table taken from its living class (`del Cls.__model_schema__`, an assignment over it) goes
// back into the class in a new table object: the table belongs to the class, and constructions
// under way hold it. True while the class lives (out of memory the table is kept, never freed
// under it); false when the class is gone or going (its weak reference is cleared before its
// namespace), and the table goes with it.
PyTypeObject* table_type();

bool give_back(Info* info) {
  PyTypeObject* owner = info->owner;
  PyObject* ref = info->owner_ref.ptr();
  if (!owner || !ref || PyWeakref_GET_OBJECT(ref) != reinterpret_cast<PyObject*>(owner) || !owner->tp_dict) return false;
  static PyObject* key = PyUnicode_InternFromString("__model_schema__");
  py::error_scope pending;  // put back after
  auto* t = key ? PyObject_GC_New(TableObject, table_type()) : nullptr;
  if (t) {
    t->info = nullptr;  // a failed insertion frees it without the table
    PyObject_GC_Track(reinterpret_cast<PyObject*>(t));
    if (PyDict_SetItem(owner->tp_dict, key, reinterpret_cast<PyObject*>(t)) == 0) t->info = info;
    Py_DECREF(t);
    PyType_Modified(owner);
  }
  // Out of memory: the table stays with the class's entry (kept, never freed under it).
  return true;
}

void table_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Info* info = reinterpret_cast<TableObject*>(self)->info;
  if (info && info->claimed && give_back(info)) info = nullptr;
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

const Info& info_of_class(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (const Info* info = table_of(type)) return *info;
  // A subclass whose annotations named what was not defined yet (or whose fields were never
  // made for it): its fields now, from its own annotations.
  require_model_class(cls, "a model's fields");
  resolve_pending(cls);
  if (const Info* info = table_of(type)) return *info;
  throw py::type_error(detail::qualified_name(cls) + " has no model fields");
}

const Info& info_of(py::handle obj) { return info_of_class(type_of(obj)); }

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

}  // namespace tarvik::bind::model::layer

namespace tarvik::bind::model::detail {

using namespace layer;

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

}  // namespace tarvik::bind::model::detail

namespace tarvik::bind::model::layer {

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
  info->index_names();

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

bool is_layer_hash(PyObject* h) {
  if (!PyInstanceMethod_Check(h)) return false;
  PyObject* f = PyInstanceMethod_GET_FUNCTION(h);
  if (!PyCFunction_Check(f)) return false;
  auto* c = reinterpret_cast<PyCFunctionObject*>(f);
  if (reinterpret_cast<void (*)(void)>(c->m_ml->ml_meth) != reinterpret_cast<void (*)(void)>(&forward_call)) return false;
  PyObject* owner = c->m_self;
  const Globals& G = globals();
  return owner && Py_TYPE(owner)->tp_dealloc == &forward_dealloc && G.frozen_hash_target &&
         reinterpret_cast<Forward*>(owner)->target == G.frozen_hash_target.ptr();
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

}  // namespace tarvik::bind::model::layer

namespace tarvik::bind::model {

using namespace layer;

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
