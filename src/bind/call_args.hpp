// Binding a call's arguments to a parameter list made at run time, as the host binds the
// positional-or-keyword parameters of a function (the same TypeError texts). For functions made
// from tables (message constructors and encoders, the control server's methods), whose
// parameters are data rather than C++ signatures:
//
//   CallSignature sig{"Controlserver.single_fly_forward", {"distance", "led", "token"}, 2, {py::int_(0)}};
//   std::vector<py::object> values = bind_call(sig, args, kwargs);   // defaults filled in
//
// and, for introspection, a docstring whose first line inspect.signature() reads:
//
//   text_signature("single_fly_forward", sig)  ->  "single_fly_forward(self, distance, led, token=0)\n--\n\n"
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::bind {

namespace py = pybind11;

struct CallSignature {
  std::string where;                 // the function's name in errors, e.g. "MAVLink.heartbeat_encode"
  std::vector<std::string> names;
  std::size_t required = 0;          // the first `required` names have no default
  std::vector<py::object> defaults;  // for names[required..]
  bool counts_self = false;          // the host counts `self` among the positional arguments
};

// The values of the parameters in order, defaults filled in; TypeError as the host words it.
std::vector<py::object> bind_call(const CallSignature& sig, const py::args& args, const py::kwargs& kwargs);

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists argument names.
std::string quoted_names(const std::vector<std::string>& names);

// The docstring head that gives a builtin method its signature ("self" first); the defaults
// are written with repr().
std::string text_signature(std::string_view name, const CallSignature& sig);

}  // namespace tarvik::bind
