#include "tarvik/control/models.hpp"

#include "tarvik/config/config.hpp"

namespace tarvik::control {

using model::Factory;
using model::field;
using model::Kind;

const model::Schema& flight_state() {
  static const model::Schema s{"FlightState",
                               false,
                               {field("x", Kind::Float), field("y", Kind::Float), field("z", Kind::Float),
                                field("yaw", Kind::Float), field("timestamp", Kind::Float).make(Factory::Monotonic)},
                               "One pose sample: position in cm, heading in degrees, monotonic time in seconds."};
  return s;
}

namespace {

constexpr SettingSource kSettingSources[] = {
    {"kp_xy", "controller", "kp_xy"},
    {"kd_xy", "controller", "kd_xy"},
    {"kp_z", "controller", "kp_z"},
    {"kd_z", "controller", "kd_z"},
    {"kp_yaw", "controller", "kp_yaw"},
    {"kd_yaw", "controller", "kd_yaw"},
    {"max_horizontal_output", "controller", "max_horizontal_output"},
    {"max_vertical_output", "controller", "max_vertical_output"},
    {"max_yaw_output", "controller", "max_yaw_output"},
    {"position_tolerance_cm", "flight", "position_tolerance_cm"},
    {"yaw_tolerance_deg", "flight", "yaw_tolerance_deg"},
    {"control_rate_hz", "controller", "control_rate_hz"},
    {"timeout_sec", "timeouts", "fly_to_timeout_sec"},
    {"min_altitude_cm", "physics", "min_altitude_cm"},
    {"max_altitude_cm", "physics", "max_altitude_cm"},
};

}  // namespace

std::span<const SettingSource> controller_config_sources() { return kSettingSources; }

const model::Schema& controller_config() {
  static const model::Schema s = [] {
    const Map sections = config::to_values(config::DroneConfig{});
    std::vector<model::Field> fields;
    for (const SettingSource& src : kSettingSources)
      fields.push_back(field(src.field, Kind::Float).value(sections.at(Value(src.section)).at(Value(src.key))));
    return model::Schema{"ControllerConfig", false, std::move(fields), "Settings of the closed-loop flight controller."};
  }();
  return s;
}

const model::Schema& controller_result() {
  static const model::Schema s{
      "ControllerResult",
      false,
      {field("success", Kind::Bool), field("final_state", Kind::Any).value(Value()),
       field("error_position_cm", Kind::Float).value(0.0), field("error_yaw_deg", Kind::Float).value(0.0),
       field("elapsed_sec", Kind::Float).value(0.0), field("reason", Kind::Str).value(std::string())},
      "The outcome of one flight to a target."};
  return s;
}

}  // namespace tarvik::control
