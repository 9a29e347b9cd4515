// tarvik.control: the closed-loop flight controller and its records.
#include "bind/module.hpp"

namespace py = pybind11;

// The submodules are imported first and their class objects bound here unchanged, so a class
// reached through the package is the same object as in its own module and isinstance agrees
// between the two.
TARVIK_PY_PACKAGE(control_package, "tarvik.control", m) {
  m.doc() = "The closed-loop flight controller.";
  py::module_ controller = py::module_::import("tarvik.control.flight_controller");
  m.attr("ManualFlightController") = controller.attr("ManualFlightController");
  py::module_ models = py::module_::import("tarvik.control.models");
  for (const char* name : {"ControllerConfig", "ControllerResult", "FlightState"}) m.attr(name) = models.attr(name);
  py::list all;
  for (const char* name : {"ManualFlightController", "ControllerConfig", "ControllerResult", "FlightState"}) all.append(name);
  m.attr("__all__") = all;
}
