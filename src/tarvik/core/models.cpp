/*
 * Defines the drone data models as schemas and supplies small helpers for LED words, obstacle
 * bits, version numbers and media addresses. Each schema is a function-local static, built on the
 * first call and returned by reference, so its address stays valid for the model fields that point
 * to it. Schemas that nest others call their functions while initialising, which builds the inner
 * ones first. The helpers keep no changing state; led_word and media_url throw ValueError on input
 * they refuse.
 */
#include "tarvik/core/models.hpp"

#include <array>

#include "tarvik/core/percent_encoding.hpp"

namespace tarvik::models {

using model::Factory;
using model::field;
using model::Kind;
using model::Schema;

namespace {

// A channel left out is 0, and both 0 and 255 are accepted; led_config and color_result share this
// rule.
model::Field channel(const char* name, const char* text) {
  return field(name, Kind::Int).value(0).bounds(0, 255).describe(text);
}

}  // namespace

// Has no fields: only the name, the unfrozen flag and the doc text carry information.
const Schema& sdk_model() {
  static const Schema s{"SDKModel", false, {}, "Mutable base of the data models."};
  return s;
}

const Schema& frozen_sdk_model() {
  static const Schema s{"FrozenSDKModel", true, {}, "Immutable, hashable base of the data models."};
  return s;
}

// The coordinates have no default, so a mapping must give all three. Whole numbers are accepted
// and stored as floats.
const Schema& vector3() {
  static const Schema s{"Vector3", true,
                      {field("x", Kind::Float), field("y", Kind::Float), field("z", Kind::Float)},
                      "A frozen x, y, z value."};
  return s;
}

const Schema& orientation() {
  static const Schema s{"Orientation", true,
                      {field("yaw", Kind::Float), field("pitch", Kind::Float), field("roll", Kind::Float)},
                      "Attitude angles in degrees."};
  return s;
}

// The mode default is stored as the member's number, because validate_value matches enumerations
// by number. An empty mapping gives 0, 0, 0 with the constant mode.
const Schema& led_config() {
  static const Schema s{
      "LEDConfig",
      true,
      {channel("r", "Red channel (0-255)"), channel("g", "Green channel (0-255)"), channel("b", "Blue channel (0-255)"),
       model::enum_field("mode", "LEDMode").value(static_cast<int>(LEDMode::CONSTANT)).describe("LED mode")},
      "An LED colour and its lighting mode."};
  return s;
}

// The four nested models, altitude_tof and battery_percent must be supplied; the rest have
// defaults. timestamp uses Factory::Now, which default_value turns into None, so a real time has
// to come from the Python side.
const Schema& flight_data() {
  static const Schema s{
      "FlightData",
      false,
      {model::model_field("position", vector3()).describe("Position in cm"),
       model::model_field("velocity", vector3()).describe("Velocity in cm/s"),
       model::model_field("acceleration", vector3()).describe("Acceleration in cm/s^2"),
       model::model_field("orientation", orientation()).describe("Orientation in degrees"),
       field("altitude_tof", Kind::Float).describe("ToF sensor altitude in cm"),
       field("altitude_baro", Kind::Float).value(0.0).describe("Barometer altitude in m"),
       field("battery_percent", Kind::Int).bounds(0, 100).describe("Battery percentage"),
       field("barrier", Kind::Int).value(0).describe("Obstacle detection bitmask"),
       field("timestamp", Kind::DateTime).make(Factory::Now)},
      "One telemetry snapshot."};
  return s;
}

// Each flag needs a default, because drone_state builds this model through Factory::Model, which
// throws on a required field.
const Schema& obstacles() {
  static const Schema s{"Obstacles",
                      true,
                      {field("forward", Kind::Bool).value(false), field("back", Kind::Bool).value(false),
                       field("left", Kind::Bool).value(false), field("right", Kind::Bool).value(false),
                       field("down", Kind::Bool).value(false)},
                      "Obstacle flags per direction."};
  return s;
}

// An absent flight_data becomes None: FlightData has required fields and could not be built from
// defaults. An absent obstacles becomes a full map of false flags instead. Only status is
// required.
const Schema& drone_state() {
  static const Schema s{
      "DroneState",
      false,
      {model::enum_field("status", "DroneStatus").describe("Current drone status"),
       model::model_field("flight_data", flight_data()).none().describe("Latest telemetry"),
       model::model_field("obstacles", obstacles()).make(Factory::Model).describe("Obstacle detection"),
       field("drone_id", Kind::Int).none().describe("Drone ID"),
       field("is_connected", Kind::Bool).value(false).describe("Connection status"),
       field("last_heartbeat", Kind::DateTime).none().describe("Last heartbeat time")},
      "The drone's overall state."};
  return s;
}

// Only success is required. Position, angle and qr_id default to None, which keeps "not reported"
// apart from a real 0, while target_type falls back to 0.
const Schema& ai_result() {
  static const Schema s{"AIResult",
                      false,
                      {field("success", Kind::Bool).describe("Whether recognition succeeded"),
                       field("target_type", Kind::Int).value(0).describe("Recognized target type/value"),
                       model::model_field("position", vector3()).none().describe("Target position if found"),
                       field("angle", Kind::Float).none().describe("Target angle in degrees"),
                       field("qr_id", Kind::Int).none().describe("QR code ID if applicable")},
                      "The outcome of a QR code or AI target recognition."};
  return s;
}

const Schema& color_result() {
  static const Schema s{"ColorResult",
                      true,
                      {field("success", Kind::Bool).describe("Whether color detection succeeded"),
                       channel("r", "Red channel"), channel("g", "Green channel"), channel("b", "Blue channel")},
                      "The outcome of a colour recognition."};
  return s;
}

// count makes an integer field that defaults to 0 and has no bounds. The coordinates default to
// None instead, since 0 is a valid latitude and longitude.
const Schema& system_stats() {
  auto count = [](const char* name, const char* text) { return field(name, Kind::Int).value(0).describe(text); };
  static const Schema s{"SystemStats",
                      false,
                      {field("drone_id", Kind::Int).describe("Drone ID"),
                       count("firmware_version", "Firmware version (raw 2-byte value)"),
                       count("system_version", "System version (raw 2-byte value)"),
                       count("flight_time", "Total flight time in ms"),
                       count("utc_timestamp", "UTC timestamp"),
                       field("gps_lat", Kind::Float).none().describe("GPS latitude"),
                       field("gps_lon", Kind::Float).none().describe("GPS longitude"),
                       count("sensors_present", "Sensor presence bitmask"),
                       count("sensors_health", "Sensor health bitmask"),
                       count("temperature", "Internal temperature in C"),
                       count("drone_status", "Drone status flags"),
                       count("block_status", "Block/safety status"),
                       count("rgb_status", "RGB LED status"),
                       count("battery_percent", "Battery percentage")},
                      "The drone's identity, versions, flight time and status bits."};
  return s;
}

// Date and size are kept as text and have no text rule, so their format is not checked here. Only
// thumb_path may be None.
const Schema& media_file() {
  static const Schema s{
      "MediaFile",
      false,
      {field("name", Kind::Str).describe("Filename (e.g., 20251111_102056_1.jpg)"),
       field("path", Kind::Str).describe("Full path on drone storage"),
       field("thumb_path", Kind::Str).none().describe("Thumbnail path (photos/videos only)"),
       field("date", Kind::Str).describe("Creation date (e.g., 2025-11-11 10:20:56)"),
       field("size", Kind::Str).describe("File size (e.g., 0.10MB)"),
       model::enum_field("media_type", "MediaType").value(static_cast<int>(MediaType::PHOTO)).describe("Type of media file")},
      "One photo, video or log file stored on the drone."};
  return s;
}

// Static storage keeps the returned span valid after the call. The array size must follow the
// list: with too few entries the rest would be silently filled with empty ones, and too many do
// not compile.
std::span<const LedColor> led_colors() {
  static constexpr std::array<LedColor, 17> colors{{
      {"RED", 255, 0, 0, LEDMode::CONSTANT},
      {"GREEN", 0, 255, 0, LEDMode::CONSTANT},
      {"BLUE", 0, 0, 255, LEDMode::CONSTANT},
      {"YELLOW", 255, 255, 0, LEDMode::CONSTANT},
      {"CYAN", 0, 255, 255, LEDMode::CONSTANT},
      {"MAGENTA", 255, 0, 255, LEDMode::CONSTANT},
      {"WHITE", 255, 255, 255, LEDMode::CONSTANT},
      {"ORANGE", 255, 128, 0, LEDMode::CONSTANT},
      {"PURPLE", 128, 0, 255, LEDMode::CONSTANT},
      {"PINK", 255, 105, 180, LEDMode::CONSTANT},
      {"LIME", 50, 255, 50, LEDMode::CONSTANT},
      {"SKY_BLUE", 135, 206, 235, LEDMode::CONSTANT},
      {"WARM_WHITE", 255, 244, 229, LEDMode::CONSTANT},
      {"GOLD", 255, 215, 0, LEDMode::CONSTANT},
      {"CORAL", 255, 127, 80, LEDMode::CONSTANT},
      {"TURQUOISE", 64, 224, 208, LEDMode::CONSTANT},
      {"OFF", 0, 0, 0, LEDMode::OFF},
  }};
  return colors;
}

// Packs the parts from the low byte up: red, green, blue, then mode. For 255, 128, 0 and mode 1
// the result is 0x010080FF.
std::uint32_t led_word(std::int64_t r, std::int64_t g, std::int64_t b, std::int64_t mode) {
  // Checked before shifting, as a part above 255 would spill into its neighbour's byte and a
  // negative one would set all the higher bits.
  for (std::int64_t part : {r, g, b, mode})
    if (part < 0 || part > 255) throw ValueError("LED word part out of range 0-255: " + std::to_string(part));
  return static_cast<std::uint32_t>(r | (g << 8) | (b << 16) | (mode << 24));
}

// Tests the five lowest bits, one per flag; higher bits are ignored. A barrier of 5 (1 + 4) sets
// the first and third flags.
ObstacleFlags obstacle_flags(std::int64_t barrier) {
  auto has = [barrier](std::int64_t bit) { return (barrier & bit) == bit; };
  return {has(1), has(2), has(4), has(8), has(16)};
}

namespace {

// C++ division truncates toward zero; this rounds down. For -7 and 2 the quotient -3 leaves a
// remainder and the signs differ, so the result is -4.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// Gives a remainder with the divisor's sign, matching floor_div: -7 mod 10 is 3, not -7.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace

std::string version_text(std::int64_t value) {
  std::int64_t major = floor_div(value, 1000);
  std::int64_t minor = floor_div(floor_mod(value, 1000), 100);
  std::int64_t patch = floor_div(floor_mod(value, 100), 10);
  std::int64_t revision = floor_mod(value, 10);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
         std::to_string(revision);
}

// Turns a path on the drone into an HTTP address. host and port are inserted as given, so the
// caller must pass them in the form an address needs.
std::string media_url(std::string_view host, std::string_view port, std::string_view drone_path) {
  static constexpr std::string_view kStorage = "/sdcard";
  std::string path;
  path.reserve(drone_path.size());
  // Removes the storage prefix wherever it occurs, not just at the front: "/sdcard/DCIM/a.jpg"
  // becomes "/DCIM/a.jpg".
  for (std::size_t i = 0; i < drone_path.size();) {
    if (drone_path.substr(i, kStorage.size()) == kStorage) {
      i += kStorage.size();
    } else {
      path += drone_path[i++];
    }
  }
  // The checks look at the stripped path, which is what enters the address, while messages quote
  // the caller's text. "/sdcard" alone leaves nothing and is refused; without a leading slash the
  // path would run into the port.
  if (path.empty() || path[0] != '/') throw ValueError("media path must start with '/': " + repr_str(drone_path));
  if (path.find('@') != std::string::npos) throw ValueError("media path must not contain '@': " + repr_str(drone_path));
  // Refuses two dots anywhere, so a name such as "a..b.jpg" fails too.
  if (path.find("..") != std::string::npos)
    throw ValueError("media path must not contain '..': " + repr_str(drone_path));
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // In UTF-8 these control characters take two bytes, C2 followed by 80 to 9F: C2 85 is refused,
    // C2 A0 passes. The length test keeps a final C2 from reading past the end.
    bool c1 = c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(path[i + 1]) <= 0x9F;  // U+0080..U+009F
    if (c < 0x20 || c == 0x7F || c1)
      throw ValueError("media path must not contain control characters: " + repr_str(drone_path));
  }
  // Encoding comes last, so the checks above see the raw characters and not their escapes.
  std::string out = "http://";
  out.append(host).append(":").append(port);
  url::append_encoded(out, path, "/");
  return out;
}

}  // namespace tarvik::models
