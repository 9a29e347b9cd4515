// Process-wide link constants (tarvik.system.system): the drone address, a port, the serial
// speed, the MAVLink source ids and a device word. Python rewrites them as module attributes;
// C++ reads them here.
#pragma once

#include <cstdint>
#include <string>

#include "tarvik/core/live_values.hpp"

namespace tarvik::system {

LiveValues& link_constants();

// Typed reads (host int() semantics on whatever was last written).
std::int64_t mavlink_system_id();
std::int64_t mavlink_component_id();
std::int64_t mavlink_component_file_id();

}  // namespace tarvik::system
