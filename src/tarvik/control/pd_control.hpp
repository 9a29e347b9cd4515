// The arithmetic of the closed-loop flight controller, free of Python: heading wrapping, one
// proportional-derivative step over the four axes, the tolerance test, and the paced loops
// that the manoeuvres run (their clock, steps and sleep given by the caller).
#pragma once

#include <functional>
#include <optional>

namespace tarvik::control {

// Flight data older than this (by its receive time) does not steer.
inline constexpr double kStaleAfterSec = 1.0;

// The most stick frames a second the link carries: one datagram each, answered by the drone's
// own control loop. A stick stream or the controller's loop runs at most this often.
inline constexpr double kMostStickFramesPerSecond = 100.0;
// A stick output at full deflection (the controller's outputs over this are a fraction of it).
inline constexpr double kFullStick = 1000.0;

// A turn folded into [-180, 180]: an excess on the positive side ends at +180 when it hits the
// boundary exactly, one on the negative side at -180; values already in range stay as they
// are. Exact (fmod), whatever the size. ValueError for a non-finite turn.
double wrap_turn(double degrees);

// The signed turn from `heading` to `target`, wrapped as wrap_turn. ValueError when either is
// not finite.
double yaw_error(double heading, double target);

// A heading folded into [0, 360) with floored division (a zero remainder is +0.0; a negative
// heading too close to zero to be told from 360 after the fold gives 360.0). ValueError for a
// non-finite heading.
double normalize_heading(double degrees);

// Straight-line distance between two points, centimetres.
double distance(double ax, double ay, double az, double bx, double by, double bz);

// True when a sample received at `received` (seconds, monotonic clock) is too old at `now`.
bool is_stale(double received, double now);

// Seconds on the monotonic clock (the clock of Python's time.monotonic()).
double monotonic_now();

struct Axes {
  double x = 0.0, y = 0.0, z = 0.0, yaw = 0.0;
};

struct Gains {
  double kp_xy = 0.0, kd_xy = 0.0, kp_z = 0.0, kd_z = 0.0, kp_yaw = 0.0, kd_yaw = 0.0;
  double max_horizontal = 0.0, max_vertical = 0.0, max_yaw = 0.0;  // thousandths of full stick
};

// Stick values on the facade's scale (-1.0 to 1.0).
struct Sticks {
  double forward = 0.0, right = 0.0, up = 0.0, rotate = 0.0;
};

struct StepOutput {
  Axes derivative;  // per second
  Axes output;      // clamped, thousandths of full stick
  Sticks sticks;
};

// The time step of a derivative: the time between the two samples when it is positive,
// otherwise the configured step.
double step_dt(double configured, std::optional<double> previous_stamp, double stamp);

// `value` limited to [-limit, limit], upper bound first then lower bound (so the lower one
// prevails if they cross). A NaN value gives 0: no stick for a result that means nothing.
double clamp_output(double value, double limit);

// One controller step: errors (target minus current; yaw already wrapped), the errors of the
// previous step and the time step. The yaw error's change is wrapped into [-180, 180] before
// it feeds the derivative, so crossing the ±180 boundary gives no full-turn kick. Position
// errors drive the sticks in the frame of the flight commands and the telemetry (forward +x,
// right -y): x -> forward, y negated -> right, z -> up, and the yaw output negated -> rotate.
StepOutput pd_step(const Gains& gains, const Axes& error, const Axes& previous, double dt);

// Both inclusive: a distance or a yaw error equal to its tolerance counts as reached.
bool within_tolerance(double distance_cm, double abs_yaw_error, double position_tolerance, double yaw_tolerance);

// The clock, the steps and the sleep of a loop. Errors thrown by any of them pass through.
struct LoopHooks {
  std::function<double()> now;
  std::function<void(double)> sleep;  // called only with a positive time
};

enum class Ending { Timeout, Converged, TelemetryUnavailable };

struct FlightEnd {
  Ending ending;
  double elapsed;  // measured at the start of the last iteration
};

// Flies until the time-out (tested first, inclusive), convergence, or a step that fails;
// each iteration sleeps what is left of `period` after its own work.
FlightEnd fly_loop(double start, double timeout, double period, const LoopHooks& hooks,
                   const std::function<bool()>& converged, const std::function<bool()>& step);

// Steps for `duration` seconds from `start`; false as soon as a step fails.
bool hold_loop(double start, double duration, double period, const LoopHooks& hooks,
               const std::function<bool()>& step);

}  // namespace tarvik::control
