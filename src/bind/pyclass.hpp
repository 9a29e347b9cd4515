// Plain Python classes made from C++: classes built with type() whose instances keep their
// state in __dict__, with methods from C++ functions, and exception classes. For the faces
// whose objects are ordinary Python objects (message and frame families, error families).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bind/gil.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// Runs the body of a C-level entry point (vectorcall, tp_new, a fast-call method): a C++ error
// becomes the pending Python error and the entry returns null; a forced unwind passes on.
template <class F>
PyObject* c_entry(F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// A class made with type(name, bases, ns), set on `m` under `name`.
inline py::object new_class(py::module_& m, const char* name, py::tuple bases, py::dict ns = py::dict()) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

inline py::tuple object_base() {
  return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

// An instance method: `f` takes the instance first. pybind11's own method binding is only for
// its own classes, and it treats any function named "__init__" as one of its constructors, so
// the function is named "init" and wrapped as a plain instance method.
// A function as a class namespace wants it: bound to the instance it is read from (the first
// parameter is the instance), or not bound at all.
inline py::object instance_method(py::handle f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

inline py::object static_method(py::handle f) {
  PyObject* m = PyStaticMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// instance_method of a C++ callable named `name` (pybind11 takes any function named
// "__init__" for a constructor of its own classes: give an initializer another name).
template <class F, class... Extra>
py::object instance_method(const char* name, F&& f, const Extra&... extra) {
  return instance_method(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  std::string fn_name = std::string(name) == "__init__" ? "init" : name;
  py::setattr(cls, name, instance_method(py::cpp_function(std::forward<F>(f), py::name(fn_name.c_str()), extra...)));
}

// A static method: callable on the class and through any instance alike.
template <class F, class... Extra>
void def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::setattr(cls, name, static_method(py::cpp_function(std::forward<F>(f), py::name(name), extra...)));
}

// Makes every construction of `cls` give `instance` (a process-wide single object): __new__
// returns it and __init__ does nothing, so a later construction never resets it.
inline void def_single_instance(py::handle cls, py::object instance) {
  py::cpp_function new_fn([instance](py::handle /*cls*/) { return instance; }, py::name("__new__"), py::arg("cls"));
  PyObject* static_new = PyStaticMethod_New(new_fn.ptr());
  if (!static_new) throw py::error_already_set();
  py::setattr(cls, "__new__", py::reinterpret_steal<py::object>(static_new));
  def_method(cls, "__init__", [](py::handle /*self*/) {}, py::arg("self"));
}

// An exception class "<module>.<name>" deriving from `base`, set on `m`. The class is kept
// alive for the life of the process: an error may be raised during finalisation.
inline py::object new_exception(py::module_& m, const char* name, py::handle base) {
  std::string qual = m.attr("__name__").cast<std::string>() + "." + name;
  PyObject* cls = PyErr_NewException(qual.c_str(), base.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  py::object c = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = c;
  c.inc_ref();
  return c;
}

// An exception class made with one argument `msg`, which is its text and its `message`.
inline py::object new_message_exception(py::module_& m, const char* name, py::handle base = PyExc_Exception) {
  py::object cls = new_exception(m, name, base);
  def_method(cls, "__init__", [](py::object self, py::object msg) {
    py::handle(PyExc_Exception).attr("__init__")(self, msg);
    self.attr("message") = msg;
  }, py::arg("self"), py::arg("msg"));
  return cls;
}

// Raises an instance of the exception class `cls` made with `args`, from C++ code called by
// Python (GIL held).
template <class... Args>
[[noreturn]] void raise_instance(py::handle cls, Args&&... args) {
  py::object err = cls(std::forward<Args>(args)...);
  PyErr_SetObject(cls.ptr(), err.ptr());
  throw py::error_already_set();
}

}  // namespace tarvik::bind
