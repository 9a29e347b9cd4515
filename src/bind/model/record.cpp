// Plain records: Python classes made from a field table with no base class, built by
// position or by name, mutable, unvalidated, equal field by field (see ClassFactory::make_record).
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind/call_args.hpp"
#include "bind/model/depth.hpp"
#include "bind/model/model.hpp"
#include "bind/model/model_detail.hpp"
#include "bind/model/model_layer.hpp"
#include "bind/model/name_index.hpp"
#include "bind/pyclass.hpp"
#include "bind/model/plain_init.hpp"
#include "bind/repr_scope.hpp"

namespace tarvik::bind::model {

namespace tm = tarvik::model;

namespace {

using detail::FieldSetup;
using detail::type_of;

struct RecordSlot {
  py::object name;  // interned
  std::string text;
  bool required = true;
  py::object literal;
  py::object factory;
};

struct RecordInfo {
  std::vector<RecordSlot> slots;
  bool frozen = false;
  detail::OwnCall own_call;
  py::object layout;  // every field name mapped to None: a new record's __dict__ is a copy
  NameIndex names;    // the slots' names by hash
  // Whether the class has __post_init__, as found when the type had this version tag.
  unsigned int post_init_tag = 0;
  bool post_init = false;
};

// The table of each record class made here, found by its type at every construction.
std::unordered_map<PyTypeObject*, std::shared_ptr<RecordInfo>>* registered = nullptr;  // never freed
PyObject* post_init_name = nullptr;

std::string where_of(PyTypeObject* type) {
  return detail::qualified_name(reinterpret_cast<PyObject*>(type)) + ".__init__()";
}

void type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// Binds a call's arguments to the fields (borrowed into `values`, null-filled by the caller)
// as the host binds positional-or-keyword parameters, with its TypeError texts. False with
// the error set.
bool bind_fields(const RecordInfo& info, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** values) {
  const std::size_t n = info.slots.size();
  if (static_cast<std::size_t>(nargs) > n) {
    type_error(where_of(type) + " takes " + std::to_string(n + 1) + " positional argument" + (n ? "s" : "") +
               " but " + std::to_string(nargs + 1) + " were given");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = info.names.find(key);
    std::size_t i = at < 0 ? n : static_cast<std::size_t>(at);
    const char* problem =
        i == n ? " got an unexpected keyword argument '" : values[i] ? " got multiple values for argument '" : nullptr;
    if (problem) {
      const char* text = PyUnicode_AsUTF8(key);
      if (!text) return false;
      type_error(where_of(type) + problem + text + "'");
      return false;
    }
    values[i] = args[nargs + k];
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i)
    if (!values[i] && info.slots[i].required) missing.push_back(info.slots[i].text);
  if (!missing.empty()) {
    type_error(where_of(type) + " missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() > 1 ? "s" : "") + ": " + quoted_names(missing));
    return false;
  }
  return true;
}

// Whether the class or a base defines __post_init__ (looked up along the MRO; -1: error).
int has_post_init(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (!dict) continue;
    if (PyDict_GetItemWithError(dict, post_init_name)) return 1;
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

// The bound values (defaults for the rest) straight into the instance: a frozen record's own
// __setattr__ refuses. False with the error set.
bool set_slots(const RecordInfo& info, PyObject* self, PyObject* const* values) {
  for (std::size_t i = 0; i < info.slots.size(); ++i) {
    const RecordSlot& s = info.slots[i];
    PyObject* v = values[i];
    PyObject* made = nullptr;
    if (!v) {
      made = s.factory ? PyObject_CallNoArgs(s.factory.ptr()) : Py_NewRef(s.literal.ptr());
      if (!made) return false;
      v = made;
    }
    int r = PyObject_GenericSetAttr(self, s.name.ptr(), v);
    Py_XDECREF(made);
    if (r < 0) return false;
  }
  return true;
}

// Sets the bound fields of `self` (defaults for the rest) and runs __post_init__ when the
// class has one. False with the error set.
bool set_fields(const RecordInfo& info, PyObject* self, PyObject* const* values) {
  if (!set_slots(info, self, values)) return false;
  int post_init = has_post_init(Py_TYPE(self));
  if (post_init < 0) return false;
  if (post_init) {
    PyObject* r = PyObject_CallMethodNoArgs(self, post_init_name);
    if (!r) return false;
    Py_DECREF(r);
  }
  return true;
}

// __init__ of a record (subclasses made in Python, explicit calls): the same binding.
void init_record(const RecordInfo& info, py::handle self, const py::args& args, const py::kwargs& kwargs) {
  std::vector<PyObject*> call(args.size(), nullptr);
  for (std::size_t i = 0; i < args.size(); ++i) call[i] = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
  py::tuple names(kwargs.size());
  std::size_t k = 0;
  for (auto item : kwargs) {
    names[k++] = item.first;
    call.push_back(item.second.ptr());
  }
  std::vector<PyObject*> values(info.slots.size(), nullptr);
  if (!bind_fields(info, Py_TYPE(self.ptr()), call.data(), static_cast<Py_ssize_t>(args.size()),
                   kwargs.empty() ? nullptr : names.ptr(), values.data()) ||
      !set_fields(info, self.ptr(), values.data()))
    throw py::error_already_set();
}

// Record(...): a record class's own call (its type's vectorcall).
PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return c_entry([&]() -> PyObject* {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    RecordInfo& info = *registered->at(type);
    if (!info.own_call.in_force(type)) return detail::call_through_init(callable, args, nargsf, kwnames);
    PyObject* inline_values[16] = {};
    std::vector<PyObject*> more;
    PyObject** values = inline_values;
    if (info.slots.size() > 16) {
      more.assign(info.slots.size(), nullptr);
      values = more.data();
    }
    if (!bind_fields(info, type, args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
    // Made as object() makes it, so the host keeps the values inline where it does; then
    // straight into the instance.
    static PyObject* no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    PyObject* self = PyBaseObject_Type.tp_new(type, no_args, nullptr);
    if (!self) return nullptr;
    if (!set_slots(info, self, values)) {
      Py_DECREF(self);
      return nullptr;
    }
    if (type->tp_version_tag == 0 || type->tp_version_tag != info.post_init_tag) {
      int post_init = has_post_init(type);
      if (post_init < 0) {
        Py_DECREF(self);
        return nullptr;
      }
      info.post_init = post_init != 0;
      info.post_init_tag = type->tp_version_tag;
    }
    if (info.post_init) {
      PyObject* done = PyObject_CallMethodNoArgs(self, post_init_name);
      if (!done) {
        Py_DECREF(self);
        return nullptr;
      }
      Py_DECREF(done);
    }
    return self;
  });
}

py::tuple field_values(const RecordInfo& info, py::handle self) {
  py::tuple t(info.slots.size());
  for (std::size_t i = 0; i < info.slots.size(); ++i) t[i] = self.attr(info.slots[i].name);
  return t;
}

std::string record_repr(const RecordInfo& info, py::handle self) {
  if (!stack::check(" in a record's repr")) throw py::error_already_set();
  ReprScope scope(self);
  if (scope.recursive()) return "...";
  std::string out = detail::qualified_name(type_of(self)) + "(";
  for (std::size_t i = 0; i < info.slots.size(); ++i) {
    if (i) out += ", ";
    out += info.slots[i].text + "=" + layer::masked_field_repr(info.slots[i].text, self.attr(info.slots[i].name));
  }
  return out + ")";
}

}  // namespace

py::object ClassFactory::make_record(const tm::Schema& schema, const Defaults& defaults) {
  auto info = std::make_shared<RecordInfo>();
  info->frozen = schema.frozen;
  py::dict fields;
  py::list names;
  for (const tm::Field& f : schema.fields) {
    FieldSetup setup = detail::setup_field(f, enums_, defaults, true);
    RecordSlot s{setup.name, f.name, setup.required, setup.literal, setup.factory};
    fields[setup.name] = py::cast(std::move(setup.info));
    names.append(setup.name);
    info->slots.push_back(std::move(s));
  }

  py::dict layout;
  for (const RecordSlot& s : info->slots) layout[s.name] = py::none();
  info->layout = layout;
  std::vector<PyObject*> all;
  for (const RecordSlot& s : info->slots) all.push_back(s.name.ptr());
  info->names.assign(all);

  py::dict ns;
  ns["__module__"] = module_.attr("__name__");
  ns["__qualname__"] = schema.name;
  ns["__doc__"] = schema.doc.empty() ? py::object(py::none()) : py::object(py::str(schema.doc));
  ns["__match_args__"] = py::tuple(names);
  ns["__record_fields__"] = fields;
  py::object cls = py::module_::import("builtins").attr("type")(schema.name, py::make_tuple(), ns);

  bind::def_init(cls, [info](py::handle self, const py::args& args, const py::kwargs& kwargs) {
    init_record(*info, self, args, kwargs);
  });
  if (!registered) {
    registered = new std::unordered_map<PyTypeObject*, std::shared_ptr<RecordInfo>>();
    post_init_name = PyUnicode_InternFromString("__post_init__");
    if (!post_init_name) throw py::error_already_set();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  (*registered)[type] = info;
  info->own_call.take(cls);
  type->tp_vectorcall = &record_vectorcall;
  def_method(cls, "__repr__", [info](py::object self) { return record_repr(*info, self); });
  if (schema.compare) {
    def_method(cls, "__eq__", [info](py::object self, py::object other) -> py::object {
      if (!stack::check(" in a record's comparison")) throw py::error_already_set();
      if (type_of(other).ptr() != type_of(self).ptr()) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
      PyObject* r = PyObject_RichCompare(field_values(*info, self).ptr(), field_values(*info, other).ptr(), Py_EQ);
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    });
    if (schema.frozen)
      def_method(cls, "__hash__", [info](py::object self) {
        if (!stack::check(" in a record's hash")) throw py::error_already_set();
        return py::hash(field_values(*info, self));
      });
    else cls.attr("__hash__") = py::none();
  }
  if (schema.frozen) {
    auto refuse = [](py::object, py::object name) -> void {
      throw py::attribute_error("cannot assign to field '" + py::str(name).cast<std::string>() + "'");
    };
    def_method(cls, "__setattr__", [refuse](py::object self, py::object name, py::object) { refuse(self, name); });
    def_method(cls, "__delattr__", refuse);
  }
  detail::register_class(&schema, cls);
  module_.attr(schema.name.c_str()) = cls;
  return cls;
}

}  // namespace tarvik::bind::model
