// tarvik.system.communicationcontrollerfactory: a new link controller by its ControllerType.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "bind/pyclass.hpp"

namespace py = pybind11;

TARVIK_PY_MODULE(system_communicationcontrollerfactory, "tarvik.system.communicationcontrollerfactory", m) {
  py::module_ base = py::module_::import("tarvik.system.communicationcontroller");
  py::object network = py::module_::import("tarvik.system.networkcontroller").attr("NetworkController");
  py::object serial = py::module_::import("tarvik.system.serialcontroller").attr("SerialController");

  // Re-exports the same enum object, so members taken from either module are equal.
  m.attr("ControllerType") = base.attr("ControllerType");
  py::list controllers;
  controllers.append(network);
  controllers.append(serial);
  m.attr("controller_list") = controllers;

  py::object factory = tarvik::bind::new_class(m, "CommunicationControllerFactory", tarvik::bind::object_base());
  // The registry is read at each call, from the module as it is then.
  py::object module_dict = m.attr("__dict__");
  tarvik::bind::def_static(factory, "get_controller", [module_dict](py::object controller_type) -> py::object {
    for (py::handle cls : module_dict["controller_list"]) {
      // Compared with Python's ==, and the first match wins, so a class added to the end of the
      // list cannot replace an earlier one of the same type. A listed class needs a
      // controller_type attribute and a constructor without arguments.
      py::object type = cls.attr("controller_type");
      if (type.equal(controller_type)) return cls();
    }
    // An unknown type gives None rather than an exception, so callers have to test the result.
    return py::none();
  }, py::arg("controller_type"));
}
