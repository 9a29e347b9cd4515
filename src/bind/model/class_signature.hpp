// Signatures of the classes made in C++, for inspect.signature(cls) and help(): a model class
// shows its fields as keyword-only parameters, a record class its fields as parameters (in
// table order, with defaults; a factory default reads "<factory>"), any other class the
// parameters of its __init__ after self. Computed from the class when read, so a class made
// or changed later shows what it is then.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvik::bind {

namespace py = pybind11;

// The inspect.Signature of `cls` as described above.
py::object class_signature(py::handle cls);

// The inspect.Signature that a documented call line "name(a: int, b=1) -> str" describes
// (annotations kept as their texts), or None when the line is no such call.
py::object signature_from_line(const std::string& line);

// Makes tarvik._ClassSignature, the descriptor annotate_module() sets (from the package's init).
void define_class_signature(py::module_ tarvik);

// Text signatures for every function of module `m` and of the classes made there, and the
// class signature (a `__signature__` descriptor) for each of those classes whose __init__ is a
// C++ function. The import hook runs it on every module it builds.
void annotate_module(py::module_ m);

}  // namespace tarvik::bind
