// The dialect's enumerations: member names, values, descriptions and, for some command
// codes, the texts of the eight leading FORMATION_CMD fields. Data only, fixed at build time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik::orvo::mavlink {

struct EnumMemberDef {
  std::int64_t value;
  std::string_view name;
  std::string_view description;
  // Parameter texts by number 1..8 (index 0..7); empty span when the member has none.
  std::span<const std::string_view> params;
};

struct EnumDef {
  std::string_view name;
  std::span<const EnumMemberDef> members;  // ascending value, end member last
};

// The six enumerations in definition order: MAV_SYS_STATUS_SENSOR, MAV_RGB_STATUS,
// DIRECTION_OF_MOTION, CURVE_FLIGHT_MODE, MAV_SEVERITY, MAV_FORMATION_CMD.
std::span<const EnumDef> all_enums();

// The enumeration of that name, or nullptr.
const EnumDef* find_enum(std::string_view name);

}  // namespace tarvik::orvo::mavlink
