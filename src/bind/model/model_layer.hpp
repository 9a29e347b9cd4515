// Internals of the model layer shared by its parts (model.cpp, model_tables.cpp,
// model_subclass.cpp, model_validate.cpp, model_copy.cpp, model_dump.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bind/model/model.hpp"
#include "bind/model/model_detail.hpp"
#include "bind/model/name_index.hpp"
#include "tarvik/core/model.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::bind::model {

namespace tm = tarvik::model;
using detail::FieldInfo;
using detail::FieldSetup;
using detail::type_of;

namespace layer {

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

struct Info {
  const tm::Schema* schema = nullptr;
  std::vector<Slot> slots;
  bool from_attributes = false;  // model_validate reads any object's attributes
  // The fields given, as one shared frozenset per combination (fields in table order, bit i
  // for field i; only for tables of at most 64 fields, and at most kSharedFieldsSets of them).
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
    return i < 0 ? nullptr : &slots[static_cast<std::size_t>(i)];
  }

  // The field of `name` by its hash (and text). -1: none.
  Py_ssize_t index(PyObject* name) const {
    if (names.count() != slots.size()) index_names();
    return names.find(name);
  }

  // The field of a keyword as model_validate finds it in a dict (a str subclass by its own
  // __hash__ and __eq__). -1: none; -2: error set.
  Py_ssize_t keyword_index(PyObject* name) const {
    if (names.count() != slots.size()) index_names();
    return names.find_as_dict_key(name);
  }

  // Builds `names` once the slots are final.
  void index_names() const {
    std::vector<PyObject*> all;
    all.reserve(slots.size());
    for (const Slot& s : slots) all.push_back(s.name.ptr());
    names.assign(all);
  }

 private:
  mutable NameIndex names;
};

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
  py::object model_dump_name;  // "model_dump", interned
  PyObject* own_dump = nullptr;  // the root's model_dump as its namespace holds it
  py::object repr_name;  // "__repr__", interned
  PyObject* own_repr = nullptr;  // the root's __repr__ as its namespace holds it
  py::object fields_set_name;
  py::object dict_key, fields_set_key;
  py::object new_name;  // "__new__", interned
  py::object frozen_hash_target;  // the function every frozen class's __hash__ forwards to
  std::vector<std::pair<const tm::Schema*, py::object>> classes;  // table -> class
};

// Construction without C++ exceptions on its common roads: failures of fields are collected as
// issues and raised as one ValidationError, other errors stay pending Python errors. While
// collected, an issue's path is kept innermost first (a level adds its name at the end);
// set_error and the throwing road turn it round.
using Issues = std::vector<tm::ValidationError::Issue>;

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

// Runs `f`; a ValidationError it throws becomes the Python error in the name of `cls`.
template <class F>
auto guarded(py::handle cls, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const tm::ValidationError& e) {
    raise(e, cls);
  }
}

// Defined in model.cpp.
Globals& globals();
bool instance_of(py::handle obj, py::handle cls);
void require_model(py::handle self, const char* method);
void require_model_class(py::handle cls, const char* what);
std::string class_name(py::handle cls);
std::string describe_py(py::handle v);
// The same for a value given to a field: under the field's secret name the value is "***"
// (secrets::hidden_under), its type kept.
std::string describe_py(const tm::Field& f, py::handle v);
// The whole repr of a dict or of a dict's values or items view, its texts masked as they came
// and the values of pairs whose key's repr hides its secret name from the masker (a tuple of
// names, a name with blanks around it, a values view) shown as "***"; then masked as a text.
std::string masked_pairs_repr(py::handle v);
// Whether a value under a name is hidden by the name rule (secrets::hidden_under; a number, None
// and False judged by their repr; the command's token kept).
bool hidden_value(std::string_view name, PyObject* value);
// A field's value as a model's repr shows it: "***" ('***' for a text) when hidden by its name,
// else its whole repr (its errors raised), a text masked as it came, any other value's repr
// masked with its escapes read.
std::string masked_field_repr(std::string_view name, py::handle v);
py::object instance_dict(py::handle self);
py::object copy_dict(py::handle d);

// Defined in model_tables.cpp.
void own_items(Slot& s);
void take_members(Slot& s);
Info* table_of(PyTypeObject* type);
py::object new_table(Info* info);
Info* info_in(PyObject* obj);
void claim(Info* info, py::handle cls);
const Info& info_of_class(py::handle cls);
const Info& info_of(py::handle obj);

// Defined in model_subclass.cpp.
void add_subclass_fields(py::handle cls, bool resolving = false);
void resolve_pending(py::handle cls);

// Defined in model_validate.cpp.
py::object validate(const Slot& s, py::handle v);
py::object build(const Info& info, py::handle cls, py::handle mapping);
py::object attributes_of(const Info& info, py::handle obj);
PyObject* from_mapping(const Info& info, py::handle cls, PyObject* mapping, Issues& issues);
PyObject* assemble(const Info& info, py::handle cls, PyObject* const* given, Issues& issues, PyObject* into = nullptr);
bool given_from_dict(const Info& info, PyObject* data, PyObject** given);
PyObject* finish(PyObject* out, const Issues& issues, py::handle cls);
py::object new_instance(py::handle cls);
PyObject* model_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* model_validate(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object exception_of(const tm::ValidationError& e);

// Defined in model_copy.cpp.
PyObject* allocate(PyObject* cls);
// `shared`: the memo is a caller's (the sources filed are kept in memo[id(memo)], as copy's are).
PyObject* deep_copy(PyObject* v, PyObject* memo, bool shared);
PyObject* copy_default(PyObject* v);
PyObject* model_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// Defined in model_dump.cpp.
py::object frozen_hash(py::object self);
Py_hash_t frozen_hash_slot(PyObject* self);
void def_frozen_hash(py::handle cls);
// Defined in model_tables.cpp: a __hash__ that def_frozen_hash made (for any class).
bool is_layer_hash(PyObject* h);
py::object dump(py::handle self);
py::object model_eq(py::object self, py::object other);
std::string model_repr(py::object self);

}  // namespace layer

}  // namespace tarvik::bind::model
