// Abstract interfaces made from C++: abstract_method() gives the member that abc.ABCMeta
// counts as abstract (a method descriptor with __isabstractmethod__ true, whose call raises
// NotImplementedError), and abstract_class() makes the class with abc.ABCMeta, so that neither
// the interface nor a subclass that leaves one of its methods without a body can be
// instantiated.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"  // instance_method, static_method for the namespaces

#include <string>
#include <utility>

namespace tarvik::bind {

namespace py = pybind11;

// `qualname` is "Class.method"; `doc` its docstring, with the signature on the first line.
py::object abstract_method(const std::string& qualname, const std::string& doc);

// abc.ABCMeta(name, bases, namespace), with __module__ and __qualname__ set.
py::object abstract_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns);

}  // namespace tarvik::bind
