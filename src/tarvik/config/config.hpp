// The layered configuration: ten sections, each one table that gives both the typed C++
// struct below and the field table of its Python model. Defaults are the table's values,
// overlaid by one JSON file per section (read once by tarvik.config), overlaid by an
// application's explicit values (merged on the Python side).
//
// C++ code that needs configuration values takes a DroneConfig struct; the binding layer
// turns a Python configuration into one (bind/model/model_config.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik/core/defaults.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/model.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::config {

// F(kind, name, default). Kinds: Str, Host (text that is an IPv4 address or a host name: no
// port, no blanks), Int, Float, Path (text accepted, kept as a path), OptPath (a path or text, or
// none).
#define TARVIK_CONFIG_NETWORK(F)      \
  F(Host, drone_ip, kDefaultDroneIp)  \
  F(Int, tcp_port, 8888)              \
  F(Int, udp_command_port, 8085)      \
  F(Int, udp_status_port, 8668)       \
  F(Int, udp_optitrack_port, 8688)    \
  F(Int, rtp_base_port, 9000)         \
  F(Int, web_port, 5000)              \
  F(Int, http_port, 12346)

#define TARVIK_CONFIG_PROTOCOL(F)        \
  F(Str, command_protocol, "tcp")        \
  F(Int, serial_baudrate, 921600)        \
  F(Int, mavlink_system_id, 1)           \
  F(Int, mavlink_component_id, 2)        \
  F(Int, mavlink_component_file_id, 1)

#define TARVIK_CONFIG_PHYSICS(F)       \
  F(Float, drone_width_cm, 18.93)      \
  F(Float, drone_depth_cm, 18.46)      \
  F(Float, min_altitude_cm, 30.0)      \
  F(Float, max_altitude_cm, 200.0)

#define TARVIK_CONFIG_FLIGHT(F)              \
  F(Int, default_takeoff_height_cm, 80)      \
  F(Int, default_flight_height_cm, 100)      \
  F(Int, default_speed_cms, 100)             \
  F(Float, position_tolerance_cm, 5.0)       \
  F(Float, yaw_tolerance_deg, 3.0)

#define TARVIK_CONFIG_MAZE(F)            \
  F(Float, cell_size_cm, 60.0)           \
  F(Float, cell_offset_cm, 15.0)         \
  F(Float, qr_size_cm, 20.0)             \
  F(Float, qr_spacing_cm, 30.0)          \
  F(Float, padding_cm, 10.0)             \
  F(Float, safety_margin_cm, 5.0)        \
  F(Float, waypoint_tolerance_cm, 3.0)   \
  F(Float, wall_thickness_cm, 1.0)

#define TARVIK_CONFIG_CONTROLLER(F)          \
  F(Float, kp_xy, 2.0)                       \
  F(Float, kd_xy, 0.5)                       \
  F(Float, kp_z, 3.0)                        \
  F(Float, kd_z, 0.8)                        \
  F(Float, kp_yaw, 5.0)                      \
  F(Float, kd_yaw, 1.0)                      \
  F(Float, max_horizontal_output, 800.0)     \
  F(Float, max_vertical_output, 600.0)       \
  F(Float, max_yaw_output, 500.0)            \
  F(Float, control_rate_hz, 20.0)

#define TARVIK_CONFIG_VIDEO(F)             \
  F(Float, timeout_sec, 30.0)              \
  F(Int, buffer_size, 10)                  \
  F(Int, jpeg_quality, 80)                 \
  F(Float, max_fps, 30.0)                  \
  F(Float, detection_confidence, 0.5)      \
  F(Float, nms_iou_threshold, 0.45)        \
  F(Int, max_frame_width, 4096)            \
  F(Int, max_frame_height, 2304)

#define TARVIK_CONFIG_TIMEOUTS(F)            \
  F(Float, command_timeout_sec, 4.0)         \
  F(Float, tcp_connect_timeout_sec, 5.0)     \
  F(Float, tcp_recv_timeout_sec, 1.0)        \
  F(Float, udp_timeout_sec, 1.0)             \
  F(Float, fly_to_timeout_sec, 30.0)

#define TARVIK_CONFIG_BATTERY(F)            \
  F(Int, warning_threshold, 15)             \
  F(Int, critical_threshold, 10)            \
  F(Int, min_operational_threshold, 20)

#define TARVIK_CONFIG_MEDIA(F)              \
  F(Path, base_dir, "media")                \
  F(OptPath, photo_dir, std::nullopt)       \
  F(OptPath, video_dir, std::nullopt)       \
  F(OptPath, log_dir, std::nullopt)

// S(key, Model, FIELDS), in section order: the keys are the DroneConfig field names and the
// stems of the default files.
#define TARVIK_CONFIG_SECTIONS(S)                          \
  S(network, NetworkConfig, TARVIK_CONFIG_NETWORK)         \
  S(protocol, ProtocolConfig, TARVIK_CONFIG_PROTOCOL)      \
  S(physics, DronePhysicsConfig, TARVIK_CONFIG_PHYSICS)    \
  S(flight, FlightConfig, TARVIK_CONFIG_FLIGHT)            \
  S(maze, MazePhysicsConfig, TARVIK_CONFIG_MAZE)           \
  S(controller, ControllerConfig, TARVIK_CONFIG_CONTROLLER) \
  S(video, VideoConfig, TARVIK_CONFIG_VIDEO)               \
  S(timeouts, TimeoutConfig, TARVIK_CONFIG_TIMEOUTS)       \
  S(battery, BatteryConfig, TARVIK_CONFIG_BATTERY)         \
  S(media, MediaConfig, TARVIK_CONFIG_MEDIA)

namespace detail {
using Str = std::string;
using Host = std::string;
using Int = std::int64_t;
using Float = double;
using Path = std::string;
using OptPath = std::optional<std::string>;
}  // namespace detail

#define TARVIK_CONFIG_MEMBER(kind, name, dflt) detail::kind name{dflt};
#define TARVIK_CONFIG_STRUCT(key, Model, FIELDS) \
  struct Model {                                 \
    FIELDS(TARVIK_CONFIG_MEMBER)                 \
    bool operator==(const Model&) const = default; \
  };
TARVIK_CONFIG_SECTIONS(TARVIK_CONFIG_STRUCT)
#undef TARVIK_CONFIG_STRUCT
#undef TARVIK_CONFIG_MEMBER

#define TARVIK_CONFIG_SECTION_MEMBER(key, Model, FIELDS) Model key;
struct DroneConfig {
  TARVIK_CONFIG_SECTIONS(TARVIK_CONFIG_SECTION_MEMBER)
  bool operator==(const DroneConfig&) const = default;
};
#undef TARVIK_CONFIG_SECTION_MEMBER

// The model tables: the frozen base (no fields), one per section, and the whole.
const model::Schema& config_model();
struct Section {
  std::string_view key;
  const model::Schema* schema;
};
std::span<const Section> sections();
const model::Schema& drone_config();

// A default file could not be opened or read.
class FileError : public Error {
 public:
  FileError(std::string path, int error_number);
  const std::string& path() const noexcept { return path_; }
  int error_number() const noexcept { return errno_; }

 private:
  std::string path_;
  int errno_;
};

// The parsed content of <dir>/<key>.json, unchanged (not checked to be an object), read as
// the host reads a JSON file (tarvik/core/json_read.hpp). FileError when it cannot be read;
// ValueError naming the file when it is not one UTF-8 JSON document.
Value read_section_file(const std::string& dir, std::string_view key);
// Every section file in section order, as key -> content; the first failure stops.
Map read_section_files(const std::string& dir);

// What is wrong with `text` as a drone's address ("" when it is an IPv4 address or a host name).
std::string host_problem(std::string_view text);

// Validated values (absent sections and fields take the table defaults) as the typed struct.
DroneConfig from_values(const Map& sections);
// The typed struct as plain values (paths as text, unset folders as None).
Map to_values(const DroneConfig& config);
// Reads and validates the section files of `dir`.
DroneConfig load(const std::string& dir);

}  // namespace tarvik::config
