/*
 * Resolves a configuration through the Python package and pairs the resulting object with the C++
 * DroneConfig built from that object's values.
 */
#include "bind/model_config.hpp"

#include "bind/model.hpp"

namespace tarvik::bind {

config::DroneConfig to_cpp_config(py::handle drone_config) {
  Value values = model::to_value(drone_config);
  return config::from_values(values.as_map());
}

ResolvedConfig resolve_config(py::handle config_or_none) {
  py::object resolved = py::module_::import("tarvik.config").attr("resolve_config")(config_or_none);
  return {resolved, to_cpp_config(resolved)};
}

}  // namespace tarvik::bind
