/*
 * Holds the process-wide protocol values in one table and gives C++ typed access to it. Getters
 * convert the entry on each call, setters overwrite it unconditionally, and the learn functions
 * write through a predicate so that a known id stays.
 */
#include "tarvik/orvo/commands/runtime_config.hpp"

#include "tarvik/core/defaults.hpp"

namespace tarvik::orvo {

LiveValues& runtime_values() {
  // Declaration order is the module's attribute order. The protocol values are replaced by
  // the default configuration's when tarvik.orvo.config is imported.
  static LiveValues values{
      {"device", Value("zarvu")},
      {"serial_baudrate", Value(921600)},
      {"mavlink_system_id", Value(1)},
      {"mavlink_component_id", Value(2)},
      {"mavlink_component_file_id", Value(1)},
      {"bind_client", Value(kBindClientUnknown)},
      {"drone_id", Value()},
      {"command_protocol", Value("tcp")},
  };
  return values;
}

// None reads as 255 here, so callers have a single unknown marker to test.
std::int64_t bind_client() {
  Value v = runtime_values().get("bind_client");
  return v.is_none() ? kBindClientUnknown : v.to_int64();
}

std::optional<std::int64_t> drone_id() {
  Value v = runtime_values().get("drone_id");
  if (v.is_none()) return std::nullopt;
  return v.to_int64();
}

std::string command_protocol() {
  Value v = runtime_values().get("command_protocol");
  return v.is_str() ? v.as_str() : v.repr();
}

// The match is exact and case-sensitive: "UDP" gives false.
bool commands_by_udp() { return command_protocol() == "udp"; }

void set_bind_client(std::int64_t id) { runtime_values().set("bind_client", Value(id)); }

// Passing nullopt stores None, which lets the next learn_drone_id() take effect again.
void set_drone_id(std::optional<std::int64_t> id) {
  runtime_values().set("drone_id", id ? Value(*id) : Value());
}

bool bind_client_unknown(const Value& v) { return v.is_none() || v == Value(kBindClientUnknown); }

bool drone_id_unknown(const Value& v) { return v.is_none(); }

// From 255, learning 7 stores 7; learning 9 afterwards leaves 7.
void learn_bind_client(std::int64_t id) { runtime_values().set_if("bind_client", Value(id), &bind_client_unknown); }

void learn_drone_id(std::int64_t id) { runtime_values().set_if("drone_id", Value(id), &drone_id_unknown); }

}  // namespace tarvik::orvo
