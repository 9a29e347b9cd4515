// Abstract interfaces made from C++: abstract_method() gives the member that abc.ABCMeta
// counts as abstract (a method descriptor with __isabstractmethod__ true, whose call raises
// NotImplementedError), and abstract_class() makes the class with abc.ABCMeta, so that neither
// the interface nor a subclass that leaves one of its methods without a body can be
// instantiated.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace tarvik::bind {

namespace py = pybind11;

// `qualname` is "Class.method"; `doc` its docstring, with the signature on the first line.
py::object abstract_method(const std::string& qualname, const std::string& doc);

// A function as the namespace of a class made with type() or ABCMeta wants it: bound to the
// instance it is read from (the first parameter is the instance), or not bound at all.
py::object instance_method(const py::cpp_function& f);
py::object static_method(const py::cpp_function& f);

// instance_method of a C++ callable named `name` (pybind11 takes any function named
// "__init__" for a constructor of its own classes: give an initializer another name).
template <class F, class... Extra>
py::object instance_method(const char* name, F&& f, const Extra&... extra) {
  return instance_method(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

// abc.ABCMeta(name, bases, namespace), with __module__ and __qualname__ set.
py::object abstract_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns);

}  // namespace tarvik::bind
