// The data models handed to applications: their field tables and the plain computations
// behind their methods (LED word, obstacle bits, version texts, media addresses).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarvik/core/model.hpp"
#include "tarvik/core/types.hpp"

namespace tarvik::models {

// Field tables, in the order the module defines its classes.
const model::Schema& sdk_model();
const model::Schema& frozen_sdk_model();
const model::Schema& vector3();
const model::Schema& orientation();
const model::Schema& led_config();
const model::Schema& flight_data();
const model::Schema& obstacles();
const model::Schema& drone_state();
const model::Schema& ai_result();
const model::Schema& color_result();
const model::Schema& system_stats();
const model::Schema& media_file();

// The named LED colours, in declaration order.
struct LedColor {
  std::string_view name;
  int r, g, b;
  LEDMode mode;
};
std::span<const LedColor> led_colors();

// r | g << 8 | b << 16 | mode << 24. Each part must lie in 0..255 (ValueError otherwise).
std::uint32_t led_word(std::int64_t r, std::int64_t g, std::int64_t b, std::int64_t mode);

// The obstacle flags from the drone's bits: 1 forward, 2 back, 4 left, 8 right, 16 down.
struct ObstacleFlags {
  bool forward = false, back = false, left = false, right = false, down = false;
};
ObstacleFlags obstacle_flags(std::int64_t barrier);

// "major.minor.patch.revision" of a raw version number, with floor division and a modulo
// that takes the divisor's sign (-1 gives "-1.9.9.9").
std::string version_text(std::int64_t value);

inline constexpr std::int64_t kDefaultMediaPort = 12346;

// The address of a file on the drone's media server: "http://", host, ":", port and the
// drone path with every "/sdcard" removed. The path comes from the drone: it must start with
// "/" once "/sdcard" is gone and hold no "@", no ".." and no control character (ValueError
// otherwise); each segment is percent-encoded, so it can change neither host nor query.
std::string media_url(std::string_view host, std::string_view port, std::string_view drone_path);

}  // namespace tarvik::models
