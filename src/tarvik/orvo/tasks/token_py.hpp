// The Python face of a process-wide token counter (the task layer's Token, the control
// server's own): a class whose every construction gives the one instance, over the C++ counter.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/pyclass.hpp"

namespace tarvik::orvo::bind {

namespace py = pybind11;

// Defines `Token` in `m` over `Counter::instance()`; `Face` is an empty type of the caller's own.
template <class Face, class Counter>
void def_token_class(py::module_& m, const char* doc) {
  py::class_<Face> cls(m, "Token", doc);
  cls.def("get_token", [](Face&) { return Counter::instance().get_token(); }, "The next token.")
      .def_property_readonly("_flag", [](const Face&) { return 0; })
      .def_property_readonly("_token", [](const Face&) { return Counter::instance().last(); },
                             "The last token handed out (0 before the first).");
  py::object instance = py::cast(Face{});
  tarvik::bind::def_single_instance(cls, instance);
  cls.attr("_Token__instance") = instance;
}

}  // namespace tarvik::orvo::bind
