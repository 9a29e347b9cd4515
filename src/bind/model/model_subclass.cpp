// Model layer: fields and settings declared by Python subclasses, and classes that wait for
// their first use.
#include "bind/model/model_layer.hpp"

#include <pybind11/eval.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bind/pyclass.hpp"

namespace tarvik::bind::model::layer {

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

// The annotation with the names inside it (list["X"], Optional["X"]) evaluated as they were for
// the field's rule, for model_fields and the signature; as written if that fails.
py::object resolved_annotation(const Scope& sc, const std::string& name, py::handle a) {
  py::dict annotations;
  annotations[py::str(name)] = a;
  py::object holder = py::module_::import("types").attr("SimpleNamespace")(py::arg("__annotations__") = annotations);
  try {
    py::dict hints = py::module_::import("typing").attr("get_type_hints")(holder, sc.globals, sc.locals, py::arg("include_extras") = true);
    return hints[py::str(name)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::reinterpret_borrow<py::object>(a);
  }
}

// How `v` is written when it is another library's field object (pydantic.Field(...),
// dataclasses.field(...), attrs.Factory(...)); empty when it is none.
std::string foreign_field_object(py::handle v) {
  // A field of this layer's classes (another class's model_fields[...]).
  if (py::isinstance<FieldInfo>(v)) return "another class's field (model_fields[...])";
  PyTypeObject* t = Py_TYPE(v.ptr());
  for (PyTypeObject* b = t; b; b = b->tp_base) {
    py::object module = py::reinterpret_steal<py::object>(PyObject_GetAttrString(reinterpret_cast<PyObject*>(b), "__module__"));
    if (!module) {
      PyErr_Clear();
      continue;
    }
    if (!PyUnicode_Check(module.ptr())) continue;
    std::string m = module.cast<std::string>();
    std::string n = b->tp_name;
    if (auto dot = n.rfind('.'); dot != std::string::npos) n = n.substr(dot + 1);
    const bool pydantic = m == "pydantic" || m.rfind("pydantic.", 0) == 0;
    const bool attrs = m == "attr" || m.rfind("attr.", 0) == 0 || m == "attrs" || m.rfind("attrs.", 0) == 0;
    if (pydantic && n == "FieldInfo") return "pydantic.Field(...)";
    if (pydantic && n == "ModelPrivateAttr") return "pydantic.PrivateAttr(...)";
    if (attrs && n == "_CountingAttr") return "attrs.field(...) or attr.ib(...)";
    if (attrs && n == "Factory") return "attrs.Factory(...)";
    if (m == "dataclasses" && n == "Field") return "dataclasses.field(...)";
  }
  return {};
}

// A default written as another library's field object: its settings would be dropped and the
// object itself stored as the value, so it is refused when the class is made.
void refuse_field_object(py::handle cls, const std::string& name, py::handle v) {
  std::string written = foreign_field_object(v);
  if (!written.empty())
    throw py::type_error(detail::qualified_name(cls) + "." + name + ": a default written as " + written +
                         " is not supported; give the value itself as the default");
}

// Such an object without an annotation (`_p = pydantic.PrivateAttr(7)`, `n = pydantic.Field(1)`)
// would stay a class attribute that every instance reads as the object itself: refused when
// the class is made. The layer has no private attributes (an instance holds its fields only).
void refuse_unannotated_field_objects(py::handle cls, py::handle annotations) {
  py::dict ns = py::reinterpret_borrow<py::dict>(copy_dict(py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict))));
  for (auto item : ns) {
    if (!PyUnicode_Check(item.first.ptr())) continue;
    int in = PyDict_Check(annotations.ptr()) ? PyDict_Contains(annotations.ptr(), item.first.ptr()) : 0;
    if (in < 0) throw py::error_already_set();
    if (in) continue;
    std::string written = foreign_field_object(item.second);
    if (written.empty()) continue;
    std::string name = item.first.cast<std::string>();
    if (!name.empty() && name[0] == '_')
      throw py::type_error(detail::qualified_name(cls) + "." + name + ": " + written +
                           " is not supported: a model has no private attributes (an instance holds only its "
                           "fields); keep a class constant as a plain value (" + name + " = ...)");
    throw py::type_error(detail::qualified_name(cls) + "." + name + ": " + written +
                         " without an annotation is not supported; annotate the field and give the value itself "
                         "as the default (" + name + ": <type> = ...)");
  }
}

// A default shared by every instance must not be changed through one: a default that cannot be
// hashed (a list, a dict, a model that is not frozen, ...) is deep-copied for each instance.
bool mutable_default(py::handle v) {
  if (PyObject_Hash(v.ptr()) != -1) return false;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return true;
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

// A name in an annotation that is still not defined when the class is first used.
struct UnresolvedName : py::type_error {
  using py::type_error::type_error;
};

// The fields of a class that waits on a name not defined yet, as far as they are known: its
// model base's, then its own by name with the annotation as written.
py::object fields_so_far(py::handle cls) {
  static PyObject* config_key = PyUnicode_InternFromString("model_config");
  py::object fields = copy_dict(model_base(cls).attr("model_fields"));
  py::object annotations = py::module_::import("inspect").attr("get_annotations")(cls);
  py::object class_var = py::module_::import("typing").attr("ClassVar");
  py::object get_origin = py::module_::import("typing").attr("get_origin");
  PyObject* ns = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  for (auto item : py::reinterpret_borrow<py::dict>(annotations)) {
    py::handle a = item.second;
    if (!PyUnicode_Check(item.first.ptr()) || item.first.ptr() == config_key) continue;
    std::string name = py::str(item.first).cast<std::string>();
    if (name.empty() || name[0] == '_') continue;
    if (PyUnicode_Check(a.ptr()) ? py::str(a).cast<std::string>().find("ClassVar") != std::string::npos
                                 : (a.is(class_var) || get_origin(a).is(class_var)))
      continue;
    FieldInfo fi;
    fi.name = name;
    fi.annotation = py::reinterpret_borrow<py::object>(a);
    fi.default_value = py::ellipsis();
    fi.default_factory = fi.description = fi.ge = fi.le = py::none();
    PyObject* def = PyDict_GetItemWithError(ns, item.first.ptr());
    if (!def && PyErr_Occurred()) throw py::error_already_set();
    if (def) fi.default_value = py::reinterpret_borrow<py::object>(def);
    fi.required = !def;
    fields[item.first] = py::cast(std::move(fi));
  }
  return fields;
}

// The model_fields of a class that waits for its first use: reading it makes the class's
// fields; while a name is still not defined, the fields known so far (construction is the
// TypeError that says how to write it).
PyObject* pending_fields_get(PyObject*, PyObject* obj, PyObject* type) {
  return c_entry([&]() -> PyObject* {
    static PyObject* key = PyUnicode_InternFromString("model_fields");
    py::handle cls(type ? type : reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    require_model_class(cls, "model_fields");
    if (!table_of(reinterpret_cast<PyTypeObject*>(cls.ptr()))) {
      try {
        resolve_pending(cls);
      } catch (const UnresolvedName&) {
        return fields_so_far(cls).release().ptr();
      }
    }
    PyObject* fields = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, key);
    if (fields && PyDict_Check(fields)) return Py_NewRef(fields);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s: its fields are not made yet", reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name);
    return nullptr;
  });
}

py::object pending_fields() {
  static PyObject* descriptor = [] {
    static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&pending_fields_get)}, {0, nullptr}};
    static PyType_Spec spec = {"tarvik._model.PendingFields", static_cast<int>(sizeof(PyObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    PyObject* d = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(t), 0);
    Py_DECREF(t);  // the instance keeps its type
    if (!d) throw py::error_already_set();
    return d;  // one for the process
  }();
  return py::reinterpret_borrow<py::object>(descriptor);
}

// Where a class's __hash__ comes from: its own (a user's), the layer's frozen hash, none (None or
// object's), or a user's of a base.
enum class HashFrom { Own, Layer, Nothing, Base };

// `implicit`: the class's own __hash__ is not the user's: the None that type() puts beside an own
// __eq__ (the class can say nothing else after type() ran), or, for a frozen class, the layer's
// forwarder of the class it was remade from.
HashFrom hash_from(py::handle cls, bool frozen, bool& implicit) {
  static PyObject* hash_key = PyUnicode_InternFromString("__hash__");
  static PyObject* eq_key = PyUnicode_InternFromString("__eq__");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* own = PyDict_GetItemWithError(type->tp_dict, hash_key);
  if (!own && PyErr_Occurred()) throw py::error_already_set();
  implicit = false;
  if (own && frozen && is_layer_hash(own)) {
    implicit = true;  // replaced by the class's own forwarder
    own = nullptr;
  }
  if (own) {
    int eq = own == Py_None ? PyDict_Contains(type->tp_dict, eq_key) : 0;
    if (eq < 0) throw py::error_already_set();
    if (!eq) return HashFrom::Own;
    implicit = true;
  }
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 1; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* b = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    PyObject* h = PyDict_GetItemWithError(b->tp_dict, hash_key);
    if (!h) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    if (b->tp_hash == &frozen_hash_slot) return HashFrom::Layer;
    if (h == Py_None || b == &PyBaseObject_Type) return HashFrom::Nothing;
    return HashFrom::Base;
  }
  return HashFrom::Nothing;
}

// A frozen class hashes by its fields and a thawed one is unhashable, unless the class (or a
// base that is not the layer's) has a __hash__ of its own: that one is kept.
void give_hash(py::handle cls, bool frozen) {
  bool implicit = false;
  HashFrom from = hash_from(cls, frozen, implicit);
  if (from == HashFrom::Own || from == HashFrom::Base) return;
  if (frozen) {
    // The inherited hash of the layer through the slot, as the base hashes.
    if (from == HashFrom::Layer && !implicit) reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_hash = &frozen_hash_slot;
    else def_frozen_hash(cls);
  } else if (from == HashFrom::Layer) {
    cls.attr("__hash__") = py::none();
  }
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
  if (!resolving) refuse_unannotated_field_objects(cls, py::module_::import("inspect").attr("get_annotations")(cls));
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
    cls.attr("model_fields") = pending_fields();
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
    fi.annotation = resolved_annotation(sc, name, a);
    fi.default_value = py::ellipsis();
    fi.default_factory = py::none();
    fi.description = fi.ge = fi.le = py::none();
    PyObject* def = PyDict_GetItemWithError(ns, s.name.ptr());
    if (!def && PyErr_Occurred()) throw py::error_already_set();
    if (def) {
      // Owned: the hash below may run Python code that changes the namespace.
      py::object d = py::reinterpret_borrow<py::object>(def);
      refuse_field_object(cls, name, d);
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
  info->index_names();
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
  }
  give_hash(cls, settings.frozen);
}

// Makes the fields of a class that waited for its first use (its bases' first); a name still
// not defined is a TypeError that says how to write it.
void resolve_pending(py::handle cls) {
  try {
    add_subclass_fields(cls, true);
  } catch (const Unresolved& u) {
    throw UnresolvedName(detail::qualified_name(cls) + "." + u.field + ": annotation " + u.annotation +
                         " cannot be resolved (" + u.why +
                         "): a name in an annotation is looked up when the class is first used, in its module "
                         "and in the function that made the class; define the class it names before that use");
  }
}

}  // namespace tarvik::bind::model::layer
