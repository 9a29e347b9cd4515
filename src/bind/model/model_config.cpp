/*
 * Turns a Python DroneConfig into the typed C++ struct: section classes are checked on the Python
 * objects first, then the whole model is flattened to plain values for config::from_values.
 */
#include "bind/model/model_config.hpp"

#include "bind/model/model.hpp"

namespace tarvik::bind {

config::DroneConfig to_cpp_config(py::handle drone_config) {
  // Only a DroneConfig whose sections are the section models: anything else would read as
  // absent and quietly give built-in defaults.
  py::module_ cfg = py::module_::import("tarvik.config");
  py::object cls = cfg.attr("DroneConfig");
  if (!py::isinstance(drone_config, cls))
    throw py::type_error(std::string("expected a DroneConfig, got ") + Py_TYPE(drone_config.ptr())->tp_name);
  py::dict section_models = cfg.attr("CONFIG_SECTION_MODELS");
  for (const config::Section& s : config::sections()) {
    std::string key(s.key);
    py::object value = drone_config.attr(key.c_str());
    // The keys come from the C++ section list, so one that CONFIG_SECTION_MODELS lacks raises
    // KeyError here.
    py::object expected = section_models[py::str(key)];
    // Instances of a subclass pass too.
    if (!py::isinstance(value, expected))
      throw tarvik::model::ValidationError(
          {key}, "expected a " + s.schema->name + ", got " + std::string(Py_TYPE(value.ptr())->tp_name), "DroneConfig");
  }
  // Must follow the loop: once flattened, a section is a map and its class can no longer be
  // checked.
  Value values = model::to_value(drone_config);
  return config::from_values(values.as_map());
}

ResolvedConfig resolve_config(py::handle config_or_none) {
  py::object resolved = py::module_::import("tarvik.config").attr("resolve_config")(config_or_none);
  // Both members come from the one resolved object.
  return {resolved, to_cpp_config(resolved)};
}

}  // namespace tarvik::bind
