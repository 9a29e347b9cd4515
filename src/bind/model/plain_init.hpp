// __init__ for plain (non-pybind11) Python classes built from C++. pybind11 treats any
// function named __init__ as a constructor of its own instances, so this one is a bare
// method object that receives the instance and the call's arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tarvik::bind {

using RawMethod = std::function<void(pybind11::handle self, const pybind11::args&, const pybind11::kwargs&)>;

// Sets cls.__init__ to a method that calls `fn`; a C++ exception becomes the Python error.
void def_init(pybind11::handle cls, RawMethod fn);
// The same with the docstring `doc`, headed by the text signature of the parameters that `fn`
// binds (bind::text_signature("__init__", sig)), so that inspect.signature sees their names.
void def_init(pybind11::handle cls, RawMethod fn, const std::string& doc);

}  // namespace tarvik::bind
