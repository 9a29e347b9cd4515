// Binding a call's arguments to a parameter list made at run time, as the host binds the
// positional-or-keyword parameters of a function (the same TypeError texts). For methods built
// from table rows, whose parameters are data rather than C++ signatures:
//
//   std::vector<CallParam> params{{"distance"}, {"led"}, {"token", py::int_(0)}};
//   std::vector<py::object> values = bind_call(params, "Controlserver.single_fly_forward", args, kwargs);
//
// and, for introspection, a docstring whose first line inspect.signature() reads:
//
//   text_signature("single_fly_forward", params)  ->  "single_fly_forward(self, distance, led, token=0)\n--\n\n"
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::bind {

namespace py = pybind11;

struct CallParam {
  std::string name;
  py::object default_value;  // null: required
};

// The values of `params` in order (defaults filled in). `where` names the function in errors;
// `self_counted` adds the instance to the counts the errors report, as for a method.
std::vector<py::object> bind_call(const std::vector<CallParam>& params, const std::string& where, const py::args& args,
                                  const py::kwargs& kwargs, bool self_counted = true);

// The docstring head that gives a builtin method its signature ("self" first); the defaults
// are written with repr().
std::string text_signature(std::string_view name, const std::vector<CallParam>& params);

}  // namespace tarvik::bind
