/*
 * Keeps one process-wide table of link values; the id readers query it on each call, so a
 * rewritten value counts from the next read.
 */
#include "tarvik/system/link/system.hpp"

#include "tarvik/core/defaults.hpp"

namespace tarvik::system {

LiveValues& link_constants() {
  // Built on the first call, once even when threads race, so static initialisers elsewhere can use
  // it.
  static LiveValues values{
      {"command_ip", Value(kDefaultDroneIp)},
      {"command_port", Value(9000)},
      {"serial_baudrate", Value(921600)},
      {"mavlink_system_id", Value(1)},
      {"mavlink_component_id", Value(2)},
      {"mavlink_component_file_id", Value(1)},
      {"device", Value("zarvu")},
  };
  return values;
}

// The key must match its spelling in the table above.
std::int64_t mavlink_system_id() { return link_constants().get("mavlink_system_id").to_int64(); }
std::int64_t mavlink_component_id() { return link_constants().get("mavlink_component_id").to_int64(); }
std::int64_t mavlink_component_file_id() { return link_constants().get("mavlink_component_file_id").to_int64(); }

}  // namespace tarvik::system
