// The flight controller's records: one pose sample, the controller's settings and the
// outcome of one flight to a target.
#pragma once

#include <span>

#include "tarvik/core/model.hpp"

namespace tarvik::control {

// x, y, z (cm), yaw (degrees), timestamp (monotonic seconds, the clock by default).
const model::Schema& flight_state();
// Gains, output limits, tolerances, control rate, time-out and altitude limits; the defaults
// here are the section defaults, which the binding replaces by the default configuration's.
const model::Schema& controller_config();
// Where each field of controller_config() comes from in a configuration, in field order, and
// the values it takes: a real number in [lowest, highest] (lowest itself excluded when
// `above_lowest`); `valid` says so in words.
struct SettingSource {
  const char* field;
  const char* section;
  const char* key;
  double lowest;
  double highest;
  bool above_lowest;
  const char* valid;
};
// Whether `value` is one that `source` takes (never NaN).
bool takes(const SettingSource& source, double value);
std::span<const SettingSource> controller_config_sources();
// success, final_state, error_position_cm, error_yaw_deg, elapsed_sec, reason.
const model::Schema& controller_result();

}  // namespace tarvik::control
