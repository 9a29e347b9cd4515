// tarvik.orvo.config: the device-protocol values as live module attributes, and
// apply_runtime_config.
#include "bind/live_module.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"

namespace py = pybind11;
using tarvik::Value;

namespace {

// Calls module.fn(*args); an ordinary exception from the import or the call is dropped,
// an interrupt or exit request is not.
template <class... Args>
void refresh_quietly(const char* module, const char* fn, Args&&... args) {
  try {
    py::module_::import(module).attr(fn)(std::forward<Args>(args)...);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

void apply_runtime_config(py::object cfg) {
  tarvik::LiveValues& values = tarvik::orvo::runtime_values();
  // Each value is read at the step that writes it: a missing section or field stops the
  // call there and leaves the earlier writes in place.
  auto protocol_value = [&](const char* name) { return tarvik::bind::to_value(cfg.attr("protocol").attr(name)); };
  // Commands go by one of two transports; any other word would leave every command unsent.
  const Value protocol = protocol_value("command_protocol");
  if (!protocol.is_str() || (protocol.as_str() != "tcp" && protocol.as_str() != "udp"))
    throw py::value_error("command_protocol must be 'tcp' or 'udp', not " + protocol.shown());
  values.set("serial_baudrate", protocol_value("serial_baudrate"));
  values.set("mavlink_system_id", protocol_value("mavlink_system_id"));
  values.set("mavlink_component_id", protocol_value("mavlink_component_id"));
  values.set("mavlink_component_file_id", protocol_value("mavlink_component_file_id"));
  values.set("command_protocol", protocol);
  tarvik::orvo::set_bind_client(tarvik::orvo::kBindClientUnknown);
  tarvik::orvo::set_drone_id(std::nullopt);

  py::module_ system = py::module_::import("tarvik.system.system");
  system.attr("command_ip") = cfg.attr("network").attr("drone_ip");
  system.attr("command_port") = cfg.attr("network").attr("rtp_base_port");
  for (const char* name : {"serial_baudrate", "mavlink_system_id", "mavlink_component_id", "mavlink_component_file_id"}) {
    system.attr(name) = tarvik::bind::from_value(values.get(name));
  }
  // The encoder is rebuilt from the system constants written above.
  refresh_quietly("tarvik.orvo.commandprocessor", "refresh_runtime_config");
  refresh_quietly("tarvik.orvo.stateprocessor", "refresh_runtime_config", cfg);
}

}  // namespace

TARVIK_PY_MODULE(orvo_config, "tarvik.orvo.config", m) {
  py::module_ config = py::module_::import("tarvik.config");
  m.attr("DroneConfig") = config.attr("DroneConfig");
  m.attr("get_config") = config.attr("get_config");
  py::object cfg = config.attr("get_config")();
  m.attr("_cfg") = cfg;

  tarvik::LiveValues& values = tarvik::orvo::runtime_values();
  py::object protocol = cfg.attr("protocol");
  for (const char* name : {"serial_baudrate", "mavlink_system_id", "mavlink_component_id", "mavlink_component_file_id"}) {
    values.set(name, tarvik::bind::to_value(protocol.attr(name)));
  }
  tarvik::orvo::set_bind_client(tarvik::orvo::kBindClientUnknown);
  tarvik::orvo::set_drone_id(std::nullopt);
  values.set("command_protocol", tarvik::bind::to_value(protocol.attr("command_protocol")));
  tarvik::bind::bind_live_values(m, values);

  m.def("apply_runtime_config", &apply_runtime_config, py::arg("runtime_config"),
        "Puts one resolved configuration's protocol values in place and refreshes the command "
        "encoder and the state processors.");
}
