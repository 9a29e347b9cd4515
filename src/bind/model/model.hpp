// Python face of the generic model layer (tarvik/core/model.hpp). Every model class is a
// real Python class made with type(...) from its field table, derived from
// tarvik._model.BaseModel, whose methods are the C++ functions of bind/model*.cpp:
// keyword construction with validation, model_validate, model_fields_set, model_copy,
// model_dump, value equality, hashing of frozen models, repr, copy and pickle support.
// Field values live in the instance __dict__; the names given explicitly in a slot.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "bind/pyclass.hpp"
#include "tarvik/core/model.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::bind::model {

namespace py = pybind11;

// tarvik._model.BaseModel and tarvik._model.ValidationError (importing tarvik._model).
py::object base_model();
py::object validation_error();
// The member kinds that never become fields (a module's IGNORED_MODEL_TYPES, the
// "ignored_types" of a model_config): the host's functions, class methods, static methods and
// computed properties, in that order.
py::tuple ignored_member_kinds();

// Defaults that a table cannot hold, given when its class is made: values computed then
// (field name -> value) and factories called for each instance (field name -> callable).
// Either replaces the table's default, and the field is no longer required.
struct Defaults {
  py::dict values;
  py::dict factories;
};

// Makes the Python classes of one module from their tables. Enumeration fields find their
// class by name in `enum_module`; nested model fields find the class made earlier from
// their table.
class ClassFactory {
 public:
  explicit ClassFactory(py::module_ module, py::object enum_module = py::none());
  // Creates model class `schema.name` derived from `base`, binds it in the module, returns
  // it. `model_config` adds to the base's: "frozen" is the table's; "from_attributes": true
  // lets model_validate build from any object's attributes.
  py::object make(const tarvik::model::Schema& schema, py::handle base, py::dict model_config,
                  const Defaults& defaults = {});
  // Creates plain record class `schema.name` (no base class): construction by position or
  // name, no validation, equality over the fields in order (schema.compare), no hash unless
  // frozen, fresh defaults per record, dataclass-style repr, __post_init__ when the class
  // has one. Binds it in the module and returns it.
  py::object make_record(const tarvik::model::Schema& schema, const Defaults& defaults = {});

 private:
  py::module_ module_;
  py::object enums_;
};

// True for an instance of any model class.
bool is_model(py::handle obj);

// Raises the Python ValidationError for `e` in the name of class `cls`.
[[noreturn]] void raise(const tarvik::model::ValidationError& e, py::handle cls);

// A model's field values as plain values: nested models as maps, enumeration members as
// their numbers, paths as text, date-times as ISO text.
Value to_value(py::handle model);

// A function that calls the pybind11 function `fn` (a method of `cls`), named after `cls`
// (`__qualname__` "Class.name", not pybind11's record type), with fn's text signature and
// typed line in its docstring.
py::object class_function(py::handle cls, py::handle fn);

// Methods on classes that pybind11 did not make.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::object fn = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
  if (PyInstanceMethod_Check(fn.ptr()))
    bind::set_method(cls, name, instance_method(class_function(cls, PyInstanceMethod_GET_FUNCTION(fn.ptr()))));
  else cls.attr(name) = fn;
}

template <class F, class... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  PyObject* wrapped = PyClassMethod_New(class_function(cls, fn).ptr());
  if (!wrapped) throw py::error_already_set();
  cls.attr(name) = py::reinterpret_steal<py::object>(wrapped);
}

template <class F, class... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) = static_method(class_function(cls, py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
}

template <class F>
void def_property(py::handle cls, const char* name, F&& getter) {
  py::cpp_function fget(std::forward<F>(getter), py::name(name), py::is_method(cls));
  cls.attr(name) = py::module_::import("builtins").attr("property")(fget);
}

}  // namespace tarvik::bind::model
