/*
 * Does the controller's arithmetic and runs its timed loops. pd_step turns the present and
 * previous errors into rates, clamped outputs and stick fractions; yaw_error and step_dt supply
 * the wrapped angle and the time step it needs. fly_loop and hold_loop know nothing of drones:
 * they call the clock, the sleep and the steps given to them. No state is kept between calls, so
 * the caller holds the previous errors and stamps.
 */
#include "tarvik/control/pd_control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tarvik/core/errors.hpp"

namespace tarvik::control {

// 190 becomes -10 and -190 becomes 170; 540 leaves a remainder of 180 and stays there, while -540
// ends at -180.
double wrap_turn(double degrees) {
  if (!std::isfinite(degrees)) throw ValueError("heading must be a finite number of degrees");
  if (degrees > 180.0) {
    // degrees - 360·n with the smallest n that brings it to 180 or below; fmod is exact and
    // m - 360 is exact for m in (180, 360).
    double m = std::fmod(degrees, 360.0);
    return m > 180.0 ? m - 360.0 : m;
  }
  if (degrees < -180.0) {
    double m = std::fmod(degrees, 360.0);
    // -720 leaves a remainder of -0.0, which the addition turns into +0.0.
    return m < -180.0 ? m + 360.0 : m + 0.0;  // + 0.0: a zero remainder is +0
  }
  return degrees;
}

double yaw_error(double heading, double target) {
  if (!std::isfinite(heading) || !std::isfinite(target))
    throw ValueError("heading must be a finite number of degrees");
  // Two finite headings of enormous size can still overflow to infinity in the subtraction;
  // wrap_turn then throws.
  return wrap_turn(target - heading);
}

double normalize_heading(double degrees) {
  if (!std::isfinite(degrees)) throw ValueError("heading must be a finite number of degrees");
  double m = std::fmod(degrees, 360.0);
  if (m == 0.0) return 0.0;
  // fmod keeps the sign of its first argument, so -90 stays -90 and is lifted to 270 here.
  if (m < 0.0) m += 360.0;
  return m;
}

double distance(double ax, double ay, double az, double bx, double by, double bz) {
  double dx = ax - bx, dy = ay - by, dz = az - bz;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The negated test makes a NaN age stale. An age of exactly 1 second is still fresh, and so is a
// stamp that lies ahead of `now`.
bool is_stale(double received, double now) { return !(now - received <= kStaleAfterSec); }

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double step_dt(double configured, std::optional<double> previous_stamp, double stamp) {
  if (previous_stamp) {
    double actual = stamp - *previous_stamp;
    // A repeated sample gives 0 and an older one a negative time; both fall back to the configured
    // step, which keeps pd_step from dividing by zero or reversing the derivative.
    if (actual > 0.0) return actual;
  }
  return configured;
}

double clamp_output(double value, double limit) {
  // Must come first: both comparisons below are false for NaN, which would pass through to the
  // sticks.
  if (std::isnan(value)) return 0.0;
  double v = limit < value ? limit : value;
  return -limit > v ? -limit : v;
}

// `dt` must not be zero. With kp_xy 2, kd_xy 0.5, limit 1000, error.x 100, previous.x 110 and dt
// 0.1, the derivative is -100, the output 200 - 50 = 150 and the forward stick 0.15.
StepOutput pd_step(const Gains& g, const Axes& error, const Axes& previous, double dt) {
  StepOutput s;
  s.derivative.x = (error.x - previous.x) / dt;
  s.derivative.y = (error.y - previous.y) / dt;
  s.derivative.z = (error.z - previous.z) / dt;
  // From 179 to -179 the plain change is -358; wrapped it is 2 degrees.
  s.derivative.yaw = wrap_turn(error.yaw - previous.yaw) / dt;
  // x and y are limited separately, so both may stand at max_horizontal at once.
  s.output.x = clamp_output(g.kp_xy * error.x + g.kd_xy * s.derivative.x, g.max_horizontal);
  s.output.y = clamp_output(g.kp_xy * error.y + g.kd_xy * s.derivative.y, g.max_horizontal);
  s.output.z = clamp_output(g.kp_z * error.z + g.kd_z * s.derivative.z, g.max_vertical);
  s.output.yaw = clamp_output(g.kp_yaw * error.yaw + g.kd_yaw * s.derivative.yaw, g.max_yaw);
  s.sticks.forward = s.output.x / kFullStick;
  s.sticks.right = -s.output.y / kFullStick;
  s.sticks.up = s.output.z / kFullStick;
  s.sticks.rotate = -s.output.yaw / kFullStick;
  return s;
}

// The yaw error must come in as an absolute value: a negative one would pass whatever its size.
bool within_tolerance(double distance_cm, double abs_yaw_error, double position_tolerance, double yaw_tolerance) {
  if (distance_cm > position_tolerance) return false;
  return !(abs_yaw_error > yaw_tolerance);
}

namespace {

void pace(const LoopHooks& hooks, double loop_start, double period) {
  // With a period of 0.05 s and 0.02 s of work, 0.03 s are slept. An iteration that overran its
  // period sleeps not at all, and the lost time is not made up later.
  double sleep_time = period - (hooks.now() - loop_start);
  if (sleep_time > 0.0) hooks.sleep(sleep_time);
}

}  // namespace

// The order of the tests decides the result: a target reached just as the time runs out counts as
// Timeout, and no step is sent once either test ends the flight.
FlightEnd fly_loop(double start, double timeout, double period, const LoopHooks& hooks,
                   const std::function<bool()>& converged, const std::function<bool()>& step) {
  for (;;) {
    double loop_start = hooks.now();
    double elapsed = loop_start - start;
    if (elapsed >= timeout) return {Ending::Timeout, elapsed};
    if (converged()) return {Ending::Converged, elapsed};
    if (!step()) return {Ending::TelemetryUnavailable, elapsed};
    pace(hooks, loop_start, period);
  }
}

bool hold_loop(double start, double duration, double period, const LoopHooks& hooks,
               const std::function<bool()>& step) {
  // A duration of 0 or less runs no step and returns true.
  while (hooks.now() - start < duration) {
    double loop_start = hooks.now();
    if (!step()) return false;
    pace(hooks, loop_start, period);
  }
  return true;
}

}  // namespace tarvik::control
