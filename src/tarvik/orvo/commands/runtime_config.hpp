// Device-protocol values shared while the library runs (tarvik.orvo.config): the protocol
// settings, this host's component id `bind_client`, the connected drone's `drone_id` and the
// command protocol. Python reads and rewrites them as module attributes; C++ reads them here
// at the moment of use, so a later write is seen by every later read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvik/core/live_values.hpp"

namespace tarvik::orvo {

// 255: this host's component id is not known yet.
inline constexpr std::int64_t kBindClientUnknown = 255;

LiveValues& runtime_values();

std::int64_t bind_client();
std::optional<std::int64_t> drone_id();   // nullopt while unknown (None)
std::string command_protocol();
bool commands_by_udp();                    // command_protocol == "udp"

void set_bind_client(std::int64_t id);
void set_drone_id(std::optional<std::int64_t> id);

// What the drone tells us, taken only while our value is still unknown.
void learn_bind_client(std::int64_t id);   // while bind_client is None or 255
void learn_drone_id(std::int64_t id);      // while drone_id is None
// The "unknown" tests of the two, for LiveValues::set_if (one compare-and-set).
bool bind_client_unknown(const Value& v);
bool drone_id_unknown(const Value& v);

}  // namespace tarvik::orvo
