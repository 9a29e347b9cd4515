// Internals shared by the model classes (bind/model*.cpp) and the plain records (record.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bind/model/model.hpp"
#include "tarvik/core/model.hpp"

namespace tarvik::bind::model::detail {

namespace py = pybind11;
namespace tm = tarvik::model;

// Field metadata as Python sees it (Model.model_fields[name], Record.__record_fields__[name]).
struct FieldInfo {
  std::string name;
  py::object annotation;
  py::object default_value;  // Ellipsis when required or made by a factory
  py::object default_factory;
  py::object description;
  py::object ge, le;
  bool required = true;
};

// One field's Python side: its interned name, the classes it names, its default.
struct FieldSetup {
  py::object name;
  py::object enum_cls;   // Kind::Enum
  py::object model_cls;  // Kind::Model: the model or record class of the nested table
  py::object literal;    // the default value, when not required and not made by a factory
  py::object factory;    // called per instance
  bool required = true;
  FieldInfo info;
};

// Resolves a table row: `enums` holds the enumeration classes, `defaults` may replace the
// table's default. For a plain record a list literal becomes a tuple (a shared default must
// not be mutable) and a dict literal is refused.
FieldSetup setup_field(const tm::Field& f, py::handle enums, const Defaults& defaults, bool record);

// The class made from a table (the latest one), for fields that nest it.
py::object class_of_schema(const tm::Schema* schema);
void register_class(const tm::Schema* schema, py::object cls);

// A class's own vectorcall stays in force while neither __init__ nor __new__ is replaced on it
// or a base (both are read again only after the type changed, by its version tag).
struct OwnCall {
  py::object init, new_;  // as the class was made
  unsigned int tag = 0;
  void take(py::handle cls);
  bool in_force(PyTypeObject* type);
};

// The call of `type` as type.__call__ makes it (__new__, then __init__), from vectorcall arguments.
PyObject* call_through_init(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames);

py::handle type_of(py::handle obj);
std::string qualified_name(py::handle cls);

}  // namespace tarvik::bind::model::detail
