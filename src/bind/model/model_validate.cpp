// Model layer: validation and construction of model instances, and the validation error.
#include "bind/model/model_layer.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bind/interpreter_details.hpp"
#include "bind/model/depth.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::bind::model::layer {

[[noreturn]] void fail(const tm::Field& f, py::handle v) {
  throw tm::ValidationError({f.name}, tm::expected(f) + ", got " + describe_py(f, v));
}

PyObject* check_items(const Slot& s, PyObject* v, Issues& issues);
[[noreturn]] void throw_issues(const Issues& issues);

// The throwing form of check_items.
py::object validate_items(const Slot& s, py::handle v) {
  Issues issues;
  if (PyObject* out = check_items(s, v.ptr(), issues)) return py::reinterpret_steal<py::object>(out);
  if (PyErr_Occurred()) throw py::error_already_set();
  throw_issues(issues);
}

// A str of str's own type with the text of `v` (a str subclass's too).
py::object exact_str(py::handle v) {
  PyObject* exact = PyUnicode_Substring(v.ptr(), 0, PyUnicode_GetLength(v.ptr()));
  if (!exact) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(exact);
}

py::object validate(const Slot& s, py::handle v) {
  const tm::Field& f = *s.field;
  Globals& G = globals();
  if (v.is_none()) {
    if (f.optional || f.kind == tm::Kind::Any) return py::none();  // Any takes every value
    fail(f, v);
  }
  switch (f.kind) {
    case tm::Kind::Str:
      if (PyUnicode_Check(v.ptr())) {
        py::object out = exact_str(v);
        if (f.text_rule) {
          Py_ssize_t size = 0;
          const char* utf8 = PyUnicode_AsUTF8AndSize(out.ptr(), &size);
          if (!utf8) PyErr_Clear();  // a lone surrogate: the rule refuses it as it refuses any odd byte
          std::string problem = tm::text_problem(f, utf8 ? std::string_view(utf8, static_cast<std::size_t>(size))
                                                         : std::string_view("\xff", 1));
          if (!problem.empty()) throw tm::ValidationError({f.name}, std::move(problem));
        }
        return out;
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
      if (PyUnicode_Check(v.ptr())) return exact_str(v);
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
      // Kept as given (the caller's dict itself; a subclass's, such as a defaultdict, as a
      // plain dict); only its keys are checked.
      if (!PyDict_Check(v.ptr())) fail(f, v);
      py::object d = py::reinterpret_borrow<py::object>(v);
      if (!PyDict_CheckExact(v.ptr())) {
        PyObject* plain = PyDict_Copy(v.ptr());
        if (!plain) throw py::error_already_set();
        d = py::reinterpret_steal<py::object>(plain);
      }
      PyObject *key, *item;
      Py_ssize_t pos = 0;
      while (PyDict_Next(d.ptr(), &pos, &key, &item))
        if (!PyUnicode_Check(key)) throw tm::ValidationError({f.name}, "dict keys must be text, got " + describe_py(key));
      if (s.item) return validate_items(s, d);
      return d;
    }
    case tm::Kind::List:
      // Kept as given; a subclass's elements as a plain list.
      if (!PyList_Check(v.ptr())) fail(f, v);
      if (s.item) return validate_items(s, v);
      if (!PyList_CheckExact(v.ptr())) {
        PyObject* plain = PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr()));
        if (!plain) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(plain);
      }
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

void add_issue(Issues& issues, const tm::Field& f, std::string problem) {
  issues.push_back({{f.name}, std::move(problem)});
}

void add_type_issue(Issues& issues, const tm::Field& f, PyObject* v) {
  add_issue(issues, f, tm::expected(f) + ", got " + describe_py(f, v));
}

// A number inside the field's bounds gives `v` itself, else null with the issue added.
PyObject* bounded(const tm::Field& f, PyObject* v, const Value& n, Issues& issues) {
  std::string problem = tm::out_of_bounds(f, n);
  if (problem.empty()) return Py_NewRef(v);
  add_issue(issues, f, std::move(problem));
  return nullptr;
}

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
PyObject* from_attributes(const Info& info, py::handle cls, PyObject* obj, Issues& issues);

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
    // Paths are kept innermost first while they are collected: the element's own first part is
    // the field's name, which goes outside its place.
    for (std::size_t i = from; i < issues.size(); ++i) {
      std::vector<std::string>& loc = issues[i].loc;
      if (!loc.empty()) loc.pop_back();
      loc.push_back(at);
      loc.push_back(s.field->name);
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
    if (f.optional || f.kind == tm::Kind::Any) return Py_NewRef(v);  // Any takes every value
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
        return bounded_float(s, d, issues);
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
        std::string problem = u ? (tarvik::secrets::hidden_under(f.name, u) ? std::string(tarvik::secrets::kRedacted) : std::string(u)) + " is not a valid " + std::string(f.enumeration->name) : std::string();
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
      if (PyUnicode_CheckExact(v) && !f.text_rule) return Py_NewRef(v);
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
      {
        // A mapping, or an object's attributes where the class reads them, without leaving the
        // collected issues (each level adds its name at the end of the inner paths).
        int mapping = PyDict_Check(v) ? 1 : 0;
        if (!mapping) {
          if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(s.model_cls.ptr()))) break;
          mapping = PyObject_IsInstance(v, globals().mapping.ptr());
          if (mapping < 0) return nullptr;
        }
        const Info& nested = info_of_class(s.model_cls);
        if (!mapping && !nested.from_attributes) break;
        std::size_t first = issues.size();
        PyObject* out = mapping ? from_mapping(nested, s.model_cls, v, issues)
                                : from_attributes(nested, s.model_cls, v, issues);
        for (std::size_t i = first; i < issues.size(); ++i) issues[i].loc.push_back(f.name);
        return out;
      }
    default: break;
  }
  try {
    return validate(s, v).release().ptr();
  } catch (const tm::ValidationError& e) {
    for (const auto& issue : e.issues())
      issues.push_back({std::vector<std::string>(issue.loc.rbegin(), issue.loc.rend()), issue.problem});
    return nullptr;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// The shared frozenset of the fields given: the first combinations a class meets are kept (its
// usual ones), the rest made per instance, so what callers give never grows the class's memory.
constexpr std::size_t kSharedFieldsSets = 64;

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
  if (n <= 64 && info.fields_sets.size() < kSharedFieldsSets)
    info.fields_sets.emplace(mask, py::reinterpret_borrow<py::object>(names));
  return names;
}

// Validates the given values (borrowed, in field order; null: not given) and stores them in
// `into`, or in a new instance of `cls` when `into` is null. Every field is tried. Returns the
// instance (a new reference); null with issues added or with the Python error set.
PyObject* assemble(const Info& info, py::handle cls, PyObject* const* given, Issues& issues, PyObject* into) {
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

// The values of a mapping's keys that name fields, each a new reference (`given` an Owned):
// a conversion's Python code may change the dict before the value is used.
bool given_from_dict(const Info& info, PyObject* data, PyObject** given) {
  for (std::size_t i = 0; i < info.slots.size(); ++i) {
    given[i] = Py_XNewRef(PyDict_GetItemWithError(data, info.slots[i].name.ptr()));
    if (!given[i] && PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* from_mapping(const Info& info, py::handle cls, PyObject* mapping, Issues& issues) {
  Depth depth(" in model validation");
  if (!depth) return nullptr;
  PyObject* data = PyDict_Check(mapping) ? Py_NewRef(mapping) : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping);
  if (!data) return nullptr;
  Owned given(info.slots.size());
  PyObject* out = given_from_dict(info, data, given.data()) ? assemble(info, cls, given.data(), issues) : nullptr;
  Py_DECREF(data);
  return out;
}

// The fields that `obj` offers as attributes; a missing attribute is a value not given.
PyObject* from_attributes(const Info& info, py::handle cls, PyObject* obj, Issues& issues) {
  Depth depth(" in model validation");
  if (!depth) return nullptr;
  const std::size_t n = info.slots.size();
  Owned given(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing attribute without the cost of an AttributeError where the object allows it.
    if (tarvik::bind::lookup_optional_attr(obj, info.slots[i].name.ptr(), &given[i]) < 0) return nullptr;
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

// A collected path (innermost first) in reading order.
std::vector<std::string> outer_first(const std::vector<std::string>& loc) { return {loc.rbegin(), loc.rend()}; }

// The issues as one error (paths in reading order).
tm::ValidationError error_of(const Issues& issues) {
  tm::ValidationError e(outer_first(issues.front().loc), issues.front().problem);
  for (std::size_t i = 1; i < issues.size(); ++i)
    e.add(tm::ValidationError(outer_first(issues[i].loc), issues[i].problem));
  return e;
}

[[noreturn]] void throw_issues(const Issues& issues) { throw error_of(issues); }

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

// cls.__new__(cls) through the type's slot (a __new__ of a Python subclass is what the slot calls).
py::object new_instance(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (!PyType_Check(cls.ptr()) || !type->tp_new) return cls.attr("__new__")(cls);
  static PyObject* no_args = PyTuple_New(0);  // kept for the process
  PyObject* made = type->tp_new(type, no_args, nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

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
        Py_ssize_t i = info.keyword_index(PyTuple_GET_ITEM(kwnames, k));
        if (i == -2) return nullptr;
        if (i >= 0) given[static_cast<std::size_t>(i)] = args[k];
      }
    }
    Issues issues;
    return finish(assemble(info, callable, given.data(), issues), issues, callable);
  });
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

// The error of a failed construction in the name of `cls`, pending.
void set_error(const Issues& issues, py::handle cls) {
  tm::ValidationError e = error_of(issues);
  e.set_model(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name);
  py::object exc = exception_of(e);
  PyErr_SetObject(globals().error.ptr(), exc.ptr());
}

}  // namespace tarvik::bind::model::layer

namespace tarvik::bind::model {

using namespace layer;

void raise(const tm::ValidationError& e, py::handle cls) {
  tm::ValidationError named = e;
  named.set_model(class_name(cls));
  py::object exc = exception_of(named);
  PyErr_SetObject(globals().error.ptr(), exc.ptr());
  throw py::error_already_set();
}

}  // namespace tarvik::bind::model
