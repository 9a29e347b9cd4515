/*
 * Builds the three record schemas of the flight controller, each once on its first call, and holds
 * the table that links every controller setting to its place in a configuration. The table is the
 * centre: controller_config() takes its fields and their default values from it, and takes()
 * judges a value against one of its rows. The Python binding walks the same rows to read and check
 * a settings record. It reads them by position, so the order of the rows is part of the contract
 * and not a matter of layout.
 */
#include "tarvik/control/models.hpp"

#include <limits>

#include "tarvik/config/config.hpp"
#include "tarvik/control/pd_control.hpp"

namespace tarvik::control {

using model::Factory;
using model::field;
using model::Kind;

// The field order is also the order of positional arguments: state_from_telemetry passes x, y, z,
// yaw and timestamp without names.
const model::Schema& flight_state() {
  static const model::Schema s{"FlightState",
                               false,
                               {field("x", Kind::Float), field("y", Kind::Float), field("z", Kind::Float),
                                field("yaw", Kind::Float), field("timestamp", Kind::Float).make(Factory::Monotonic)},
                               "One pose sample: position in cm, heading in degrees, monotonic time in seconds."};
  return s;
}

namespace {

// As an inclusive upper bound, the largest finite double lets every finite number through and
// stops infinity, which compares greater.
constexpr double kFinite = std::numeric_limits<double>::max();
// Infinity itself passes this bound, so timeout_sec may be infinite; fly_loop's test `elapsed >=
// timeout` then holds for no finite elapsed time.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// Only the wording of a refusal: takes() reads the numeric bounds, so a changed bound needs its
// text changed by hand.
constexpr const char* kGain = "a finite number, 0 or more";
constexpr const char* kOutput = "a number from 0 to 1000 (full stick)";

// Gains and tolerances finite and not negative (a negative gain steers away, a NaN tolerance
// would read as reached); outputs within full stick; the loop no faster than the link's stick
// frames; altitudes finite; the time-out any number of seconds, 0 or more.
constexpr SettingSource kSettingSources[] = {
    {"kp_xy", "controller", "kp_xy", 0, kFinite, false, kGain},
    {"kd_xy", "controller", "kd_xy", 0, kFinite, false, kGain},
    {"kp_z", "controller", "kp_z", 0, kFinite, false, kGain},
    {"kd_z", "controller", "kd_z", 0, kFinite, false, kGain},
    {"kp_yaw", "controller", "kp_yaw", 0, kFinite, false, kGain},
    {"kd_yaw", "controller", "kd_yaw", 0, kFinite, false, kGain},
    {"max_horizontal_output", "controller", "max_horizontal_output", 0, kFullStick, false, kOutput},
    {"max_vertical_output", "controller", "max_vertical_output", 0, kFullStick, false, kOutput},
    {"max_yaw_output", "controller", "max_yaw_output", 0, kFullStick, false, kOutput},
    {"position_tolerance_cm", "flight", "position_tolerance_cm", 0, kFinite, false, "a finite number of cm, 0 or more"},
    {"yaw_tolerance_deg", "flight", "yaw_tolerance_deg", 0, 180, false, "a number of degrees from 0 to 180"},
    {"control_rate_hz", "controller", "control_rate_hz", 0, kMostStickFramesPerSecond, true,
     "a number above 0, at most 100"},
    {"timeout_sec", "timeouts", "fly_to_timeout_sec", 0, kUnbounded, false, "a number of seconds, 0 or more"},
    {"min_altitude_cm", "physics", "min_altitude_cm", 0, kFinite, false, "a finite number of cm, 0 or more"},
    {"max_altitude_cm", "physics", "max_altitude_cm", 0, kFinite, false, "a finite number of cm, 0 or more"},
};

}  // namespace

// The span views a constant array of static storage, so it stays valid for the whole run.
// settings_of relies on the number and the order of the rows.
std::span<const SettingSource> controller_config_sources() { return kSettingSources; }

// With the control_rate_hz row (0 to 100, lowest excluded), 100 and 0.5 are taken, 0 passes the
// range test but fails the second one, and 100.1 fails the first.
bool takes(const SettingSource& source, double value) {
  // Written as a negated "inside" test because each comparison with NaN is false: NaN is refused
  // here, where `value < lowest || value > highest` would let it pass.
  if (!(value >= source.lowest && value <= source.highest)) return false;
  return !(source.above_lowest && value == source.lowest);
}

const model::Schema& controller_config() {
  static const model::Schema s = [] {
    // A default-constructed DroneConfig, not the loaded one, gives the defaults, so this schema
    // does not depend on any configuration file being read.
    const Map sections = config::to_values(config::DroneConfig{});
    std::vector<model::Field> fields;
    for (const SettingSource& src : kSettingSources)
      fields.push_back(field(src.field, Kind::Float).value(sections.at(Value(src.section)).at(Value(src.key))));
    return model::Schema{"ControllerConfig", false, std::move(fields), "Settings of the closed-loop flight controller."};
  }();
  return s;
}

// Only `success` lacks a default, so a result can be made from it alone and the errors and the
// time then read 0.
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
