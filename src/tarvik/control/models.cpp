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

const model::Schema& controller_config() {
  static const model::Schema s = [] {
    const config::DroneConfig d;
    auto f = [](const char* name, double v) { return field(name, Kind::Float).value(v); };
    return model::Schema{"ControllerConfig",
                         false,
                         {f("kp_xy", d.controller.kp_xy), f("kd_xy", d.controller.kd_xy), f("kp_z", d.controller.kp_z),
                          f("kd_z", d.controller.kd_z), f("kp_yaw", d.controller.kp_yaw),
                          f("kd_yaw", d.controller.kd_yaw),
                          f("max_horizontal_output", d.controller.max_horizontal_output),
                          f("max_vertical_output", d.controller.max_vertical_output),
                          f("max_yaw_output", d.controller.max_yaw_output),
                          f("position_tolerance_cm", d.flight.position_tolerance_cm),
                          f("yaw_tolerance_deg", d.flight.yaw_tolerance_deg),
                          f("control_rate_hz", d.controller.control_rate_hz),
                          f("timeout_sec", d.timeouts.fly_to_timeout_sec),
                          f("min_altitude_cm", d.physics.min_altitude_cm),
                          f("max_altitude_cm", d.physics.max_altitude_cm)},
                         "Settings of the closed-loop flight controller."};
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
