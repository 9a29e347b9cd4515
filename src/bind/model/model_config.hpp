// The configuration as C++ code reads it: a Python DroneConfig (or the resolved default)
// turned into the typed struct of tarvik/config/config.hpp. Call with the GIL held; the
// struct can then go to any thread.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/config/config.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// The values of a DroneConfig instance, checked against the field tables again (merges and
// copies do not validate). ValidationError when a value does not fit.
config::DroneConfig to_cpp_config(py::handle drone_config);

struct ResolvedConfig {
  py::object python;    // what tarvik.config.resolve_config returned
  config::DroneConfig cpp;
};
// tarvik.config.resolve_config(config) and its typed values.
ResolvedConfig resolve_config(py::handle config_or_none);

}  // namespace tarvik::bind
