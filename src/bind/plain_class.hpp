// Plain Python classes made from C++: classes created with type() (ordinary instances with a
// __dict__, subclassable like any Python class) whose methods are C++ functions. An __init__
// that takes the call's arguments as they come is def_init (bind/plain_init.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace tarvik::bind {

namespace py = pybind11;

// type(name, bases, namespace) with __module__ and __qualname__ set; also stored in `m`.
inline py::object new_plain_class(py::module_& m, const char* name, py::tuple bases, py::dict ns = py::dict()) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

// The bases tuple of a class derived from object alone.
inline py::tuple object_base() {
  return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

// A C++ function as an instance method of a plain class (pybind11's own method binding is for
// its own classes). The first parameter receives the instance.
template <class F, class... Extra>
void def_plain_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  // pybind11 treats a function named "__init__" as one of its constructors: bind it as "init".
  std::string fn_name = std::string(name) == "__init__" ? "init" : name;
  py::cpp_function fn(std::forward<F>(f), py::name(fn_name.c_str()), extra...);
  PyObject* method = PyInstanceMethod_New(fn.ptr());
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

// A C++ function as a static method of a class (plain, or pybind11's own).
template <class F, class... Extra>
void def_plain_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  PyObject* method = PyStaticMethod_New(fn.ptr());
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

}  // namespace tarvik::bind
