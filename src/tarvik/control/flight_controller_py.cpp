// tarvik.control.flight_controller: ManualFlightController, a plain Python class with its state in
// __dict__; its arithmetic is pd_control.hpp. Whenever a loop ends the neutral command is sent
// and the target cleared.
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>

#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "bind/motion_loop.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/control/control_bind.hpp"
#include "bind/typed.hpp"
#include "bind/truth.hpp"
#include "tarvik/control/pd_control.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace py = pybind11;
namespace tc = tarvik::control;
using namespace pybind11::literals;
using tarvik::bind::call_user_method;
using tarvik::bind::def_method;
using tarvik::bind::Typed;
using tc::bind::real;
using tc::bind::real_attr;

namespace {

// Python classes that the methods below construct or compare with. The module initialiser at the
// end fills them in before the controller class is created.
struct Classes {
  py::object flight_state, controller_config, controller_result, velocity_level, command_result, not_ready;
};

// Allocated and not freed, so that no static destructor drops Python references after the
// interpreter has shut down.
Classes& classes() {
  static Classes* c = new Classes();  // kept for the life of the process
  return *c;
}

using tarvik::bind::truthy;

// Python's own comparison, so the operands keep their types. A result of -1 means the comparison
// raised, and that error is passed on.
bool less(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A target coordinate: a real number, never NaN; x and y also finite (a target at infinity
// can never be reached, only flown towards at full stick).
void check_coordinate(py::handle v, const char* name, bool finite) {
  // The number serves only for the checks; the caller keeps the original object. An infinite z can
  // be let through because set_target limits it to the altitude range.
  double d = real(v, name);
  if (std::isnan(d)) throw tarvik::ValueError(std::string(name) + " must not be NaN");
  if (finite && std::isinf(d)) throw tarvik::ValueError(std::string(name) + " must be finite");
}

// A heading folded into [0, 360): an integer stays an integer, anything else becomes a float;
// None stays None; a non-finite heading is refused.
py::object fold_heading(py::handle yaw) {
  if (yaw.is_none()) return py::none();
  // Python's remainder takes the sign of the divisor, so -90 becomes 270 and 450 becomes 90, still
  // as integers.
  if (PyIndex_Check(yaw.ptr())) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(yaw.ptr()));
    if (!i) throw py::error_already_set();
    py::object r = py::reinterpret_steal<py::object>(PyNumber_Remainder(i.ptr(), py::int_(360).ptr()));
    if (!r) throw py::error_already_set();
    return r;
  }
  return py::float_(tc::normalize_heading(real(yaw, "yaw")));
}

// The four values must stand in the same order as the names in the tuple, which is built once and
// reused for each command.
void send(py::handle self, const tc::Sticks& s) {
  static PyObject* names = Py_BuildValue("(ssss)", "forward", "right", "up", "rotate");  // kept for good
  py::object drone = self.attr("_drone");
  py::float_ forward(s.forward), right(s.right), up(s.up), rotate(s.rotate);
  call_user_method(drone, "send_manual_control", {forward, right, up, rotate}, names);
}

// The controller's own methods go through the instance (a subclass may replace them) and count
// as the user's code.
py::object method(py::handle self, const char* name) { return call_user_method(self, name, {}); }

py::object current_state(py::handle self) { return method(self, "_get_current_state"); }

// The state's sample time when it is recent enough to steer by.
bool fresh(py::handle state) { return !tc::is_stale(real_attr(state, "timestamp"), tc::monotonic_now()); }

// The controller's settings, checked each time they are read: the record's fields are plain
// attributes that anyone may set.
tc::bind::Settings settings(py::handle self) { return tc::bind::settings_of(self.attr("_config")); }

// A config that is None or otherwise false in Python is replaced by a fresh default record. A
// given one is kept by reference, so configure and move_to change the caller's own object.
void init(py::object self, Typed<"velkiron.Velkiron"> drone, Typed<"ControllerConfig | None"> config) {
  self.attr("_drone") = drone;
  self.attr("_config") = truthy(config) ? config : classes().controller_config();
  self.attr("_target") = py::none();
  self.attr("_prev_state") = py::none();
  self.attr("_prev_error") = py::make_tuple(0.0, 0.0, 0.0, 0.0);
}

// Names are checked one at a time as they are applied, so fields ahead of an unknown name stay
// changed when it raises. Values are not checked here but by settings(), when a method next reads
// them.
Typed<"Self"> configure(py::object self, py::kwargs kwargs) {
  py::object cfg = self.attr("_config");
  for (auto item : kwargs) {
    py::str name(item.first);
    if (!py::hasattr(cfg, name)) throw tarvik::ValueError("Unknown config parameter: " + name.cast<std::string>());
    py::setattr(cfg, name, item.second);
  }
  return self;
}

void set_target(py::object self, Typed<"float"> x, Typed<"float"> y, Typed<"float"> z, Typed<"float | None"> yaw) {
  check_coordinate(x, "x", true);
  check_coordinate(y, "y", true);
  check_coordinate(z, "z", false);
  // The folded value is dropped; the call is made for its errors.
  if (!yaw.is_none()) fold_heading(yaw);  // refused before the state is read
  // Called for its checks alone: the two altitude limits must be known to be real numbers in range
  // before they are compared below.
  settings(self);
  py::object cfg = self.attr("_config");
  py::object lowest = cfg.attr("min_altitude_cm"), highest = cfg.attr("max_altitude_cm");
  // Limits z while keeping the chosen operand's own type. With limits 30 and 200, a z of 250 is
  // capped to 200, a z of 10 is raised to 30, and an integer 80 stays the integer 80.
  py::object capped = less(z, highest) ? z : highest;
  py::object limited_z = less(lowest, capped) ? capped : lowest;
  if (yaw.is_none()) {
    py::object state = current_state(self);
    // Without a requested heading the target takes the drone's present one, or 0.0 while there is
    // no flight data.
    yaw = state.is_none() ? py::object(py::float_(0.0)) : py::object(state.attr("yaw"));
  }
  py::object heading = fold_heading(yaw);
  self.attr("_target") = classes().flight_state(x, y, limited_z, heading);
  // The stored errors were measured against the previous target and mean nothing for the new one.
  self.attr("_prev_error") = py::make_tuple(0.0, 0.0, 0.0, 0.0);
}

// Reads the latest report through the drone's internal objects. Age is not judged here: update and
// has_converged apply fresh() themselves, while the position and heading getters use whatever was
// last received.
Typed<"FlightState | None"> get_current_state(py::object self) {
  py::object datacenter = self.attr("_drone").attr("_server").attr("_taskcontroller").attr("_datacenter");
  return tc::bind::state_from_telemetry(classes().flight_state, datacenter);
}

// Reads the state, forms the error to the target, computes the sticks and sends them. Each False
// return comes before the send, so no command goes out without a target or recent data.
bool update(py::object self) {
  py::object target = self.attr("_target");
  if (target.is_none()) return false;
  py::object current = current_state(self);
  if (current.is_none() || !fresh(current)) return false;

  // Errors are target minus current; the heading goes through yaw_error because plain subtraction
  // breaks at the 360 wrap: from 350 to 10 is a turn of 20, not 340.
  tc::Axes error;
  error.x = real_attr(target, "x") - real_attr(current, "x");
  error.y = real_attr(target, "y") - real_attr(current, "y");
  error.z = real_attr(target, "z") - real_attr(current, "z");
  error.yaw = tc::yaw_error(real_attr(current, "yaw"), real_attr(target, "yaw"));

  // Read anew on each step, so a gain changed during a flight takes effect at the next one.
  const tc::bind::Settings config = settings(self);
  py::object prev_state = self.attr("_prev_state");
  // Stays empty on the controller's first step, when there is no earlier sample to measure from;
  // step_dt also receives the nominal period, 0.05 s at 20 Hz.
  std::optional<double> prev_stamp;
  if (!prev_state.is_none()) prev_stamp = real_attr(prev_state, "timestamp");
  double dt = tc::step_dt(config.period(), prev_stamp, real_attr(current, "timestamp"));

  // The tuple is an ordinary attribute in the instance's dictionary, so its entries are checked as
  // numbers again.
  py::object p = self.attr("_prev_error");
  tc::Axes previous{real(p[py::int_(0)], "x error"), real(p[py::int_(1)], "y error"), real(p[py::int_(2)], "z error"),
                    real(p[py::int_(3)], "yaw error")};

  tc::StepOutput out = tc::pd_step(config.gains, error, previous, dt);
  // The history is stored only after the send has succeeded; if it raises, the next step still
  // compares with the last one that was sent.
  send(self, out.sticks);
  self.attr("_prev_state") = current;
  self.attr("_prev_error") = py::make_tuple(error.x, error.y, error.z, error.yaw);
  return true;
}

// Takes its own state sample, separate from the one update steers by. Old flight data counts as
// not converged, even if the last known position was on target.
bool has_converged(py::object self) {
  py::object target = self.attr("_target");
  if (target.is_none()) return false;
  py::object current = current_state(self);
  if (current.is_none() || !fresh(current)) return false;
  const tc::bind::Settings config = settings(self);
  double d = tc::distance(real_attr(current, "x"), real_attr(current, "y"), real_attr(current, "z"),
                          real_attr(target, "x"), real_attr(target, "y"), real_attr(target, "z"));
  // The heading error is signed, so its size is what gets compared with the tolerance.
  double yaw = std::fabs(tc::yaw_error(real_attr(current, "yaw"), real_attr(target, "yaw")));
  return tc::within_tolerance(d, yaw, config.position_tolerance_cm, config.yaw_tolerance_deg);
}

// The send comes first, so a failing send leaves the target set; the loop endings below therefore
// clear it themselves in that case.
void stop(py::object self) {
  send(self, tc::Sticks{});
  self.attr("_target") = py::none();
}

// Must not throw, because it runs while another error is being handled and would otherwise hide
// it.
void clear_target(py::handle self) noexcept {
  try {
    py::setattr(self, "_target", py::none());
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
}

// After an error with a target set: the neutral command (an error of its own is dropped, the
// first one is what the caller sees) and no target.
void neutral_after_error(py::handle self) {
  try {
    // Goes through the instance so that a subclass's own stop is used here as well.
    method(self, "stop");
  } catch (const tarvik::ForcedUnwind&) {
    // Named ahead of the catch-all, which would otherwise swallow the unwinding of a thread that
    // is being ended.
    throw;
  } catch (...) {
  }
  clear_target(self);
}

// Runs the body and returns its result. When it raises, the drone is sent the neutral command
// before the original error goes on to the caller.
template <class F>
auto neutral_on_error(py::handle self, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const tarvik::ForcedUnwind&) {
    throw;  // the thread ends without the GIL: nothing of Python may run here
  } catch (...) {
    neutral_after_error(self);
    throw;
  }
}

// The end of a loop: the neutral command and no target, also when the send fails.
void finish(py::handle self) {
  // Unlike the error path above, a failure of stop is reported here, since there is no earlier
  // error for it to hide.
  try {
    method(self, "stop");
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    clear_target(self);
    throw;
  }
}

// The link behind the drone object (`_server._taskcontroller`), or None when the chain is not
// there (a stand-in drone).
py::object link_of(py::handle self) {
  // Walks the chain one attribute at a time and ends with None at the first gap, so a drone object
  // without these internals can still be flown.
  py::object o = py::getattr(self, "_drone", py::none());
  for (const char* name : {"_server", "_taskcontroller"}) {
    if (o.is_none()) break;
    o = py::getattr(o, name, py::none());
  }
  return o;
}

// The loop's pauses end at once when the link stops it (MotionLoop::pause).
tc::LoopHooks loop_hooks(tarvik::bind::MotionLoop& loop) {
  tc::LoopHooks h;
  h.now = &tc::monotonic_now;
  // The hook holds the loop by reference, so the hooks must not outlive it.
  h.sleep = [&loop](double seconds) { loop.pause(seconds); };
  return h;
}

// One control step of a loop; Ctrl-C is looked at before each. False also once the link
// has left the drone still.
bool loop_step(py::handle self, tarvik::bind::MotionLoop& loop) {
  // Signals come first so that an interrupt raises before another command is sent. The stop check
  // then keeps update from sending sticks after the link's own neutral frame.
  tarvik::bind::check_signals();
  if (loop.stopped()) return false;
  return loop.in_user_code([&] { return truthy(method(self, "update")); });
}

// The end of a loop that its link stopped: the link sent the neutral frame, and sends no more.
// A lost link ends the manoeuvre with NotReady, as the drone's own calls on it do.
void finish(py::handle self, const tarvik::bind::MotionLoop& loop) {
  // Here stop is not called, only the target is cleared. A lost link raises NotReady; a link that
  // was stopped but not lost returns normally, and the caller reports the outcome.
  if (loop.was_stopped()) {
    clear_target(self);
    if (loop.was_lost()) {
      py::object error =
          classes().not_ready("Connection to the drone lost (the drone closed the link); call connect() to restore it");
      PyErr_SetObject(classes().not_ready.ptr(), error.ptr());
      throw py::error_already_set();
    }
    return;
  }
  finish(self);
}

// Sets the target, runs the control loop until it converges, times out or a step fails, measures
// the remaining error, then ends with the neutral command and builds the result.
Typed<"ControllerResult"> fly_to(py::object self, Typed<"float"> x, Typed<"float"> y, Typed<"float"> z,
                                 Typed<"float | None"> yaw, Typed<"float | None"> timeout) {
  const tc::bind::Settings config = settings(self);  // refused before anything is sent
  // A timeout of None or 0 is false in Python and selects the configured one.
  double limit = truthy(timeout) ? real(timeout, "timeout") : config.timeout_sec;
  if (std::isnan(limit)) throw tarvik::ValueError("timeout must not be NaN");
  // The clock starts before the target is set, so the time set_target takes counts as part of the
  // flight.
  double start = tc::monotonic_now();
  // Stands outside neutral_on_error: a refused target reaches the caller without a neutral
  // command, as the control loop has not started.
  call_user_method(self, "set_target", {x, y, z, yaw});

  struct Measured {
    tc::FlightEnd end;
    py::object final_state;
    double pos_error = 0.0, yaw_error = 0.0;
  };
  tarvik::bind::MotionLoop loop(link_of(self));
  Measured m = neutral_on_error(self, [&] {
    const double period = config.period();
    Measured r;
    // Both callbacks go through the instance, so a subclass can replace the convergence test and
    // the step separately.
    r.end = tc::fly_loop(start, limit, period, loop_hooks(loop), [&] { return loop.in_user_code([&] { return truthy(method(self, "has_converged")); }); },
                         [&] { return loop_step(self, loop); });
    r.final_state = current_state(self);
    py::object target = self.attr("_target");
    // When telemetry is gone, or no state or target is left, both errors keep their initial 0.0,
    // which then means "not measured" rather than "on target".
    if (r.end.ending != tc::Ending::TelemetryUnavailable && !r.final_state.is_none() && !target.is_none()) {
      r.pos_error = tc::distance(real_attr(r.final_state, "x"), real_attr(r.final_state, "y"),
                                 real_attr(r.final_state, "z"), real_attr(target, "x"), real_attr(target, "y"),
                                 real_attr(target, "z"));
      r.yaw_error = std::fabs(tc::yaw_error(real_attr(r.final_state, "yaw"), real_attr(target, "yaw")));
    }
    return r;
  });
  // Must follow the measurement above, because ending the loop clears the target that it needs.
  finish(self, loop);

  // A step answers False for missing flight data and for a stopped link alike, so was_stopped()
  // tells the two apart. Timeout and convergence are tested first and keep their own reason even
  // if the link was stopped as well.
  const char* reason = "Telemetry unavailable";
  if (m.end.ending == tc::Ending::Timeout) reason = "Timeout";
  else if (m.end.ending == tc::Ending::Converged) reason = "Converged";
  else if (loop.was_stopped()) reason = "Stopped";
  return classes().controller_result("success"_a = m.end.ending == tc::Ending::Converged,
                                     "final_state"_a = m.final_state, "error_position_cm"_a = m.pos_error,
                                     "error_yaw_deg"_a = m.yaw_error, "elapsed_sec"_a = m.end.elapsed,
                                     "reason"_a = reason);
}

// Speed is set by scaling the horizontal gain for one fly_to. With kp_xy at 2.0, TURBO flies with
// 3.0, ZOOM with 2.0, MEDIUM with 1.4, and any other level with 1.0.
Typed<"bool"> move_to(py::object self, Typed<"float"> x, Typed<"float"> y, Typed<"float"> z,
                      Typed<"VelocityLevel | int"> speed) {
  py::object level = classes().velocity_level;
  // An enum member is reduced to its value so that members and plain integers are compared alike.
  py::object value = py::isinstance(speed, level) ? py::object(speed.attr("value")) : speed;
  double scale = 0.5;
  if (value.equal(level.attr("TURBO").attr("value"))) scale = 1.5;
  else if (value.equal(level.attr("ZOOM").attr("value"))) scale = 1.0;
  else if (value.equal(level.attr("MEDIUM").attr("value"))) scale = 0.7;

  py::object cfg = self.attr("_config");
  py::object original = cfg.attr("kp_xy");
  py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(original.ptr(), py::float_(scale).ptr()));
  if (!scaled) throw py::error_already_set();
  // Written into the record itself because each control step reads the settings from there. It
  // must stay in place until fly_to returns, and whoever shares the record sees it meanwhile.
  cfg.attr("kp_xy") = scaled;
  py::object success;
  try {
    success = self.attr("fly_to")(x, y, z, "yaw"_a = py::none()).attr("success");
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    // An error while restoring the gain is dropped so that the caller sees the one from fly_to.
    try {
      cfg.attr("kp_xy") = original;
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
    }
    throw;
  }
  // Puts back the saved object rather than dividing by the scale, so the gain returns with its
  // exact value and type.
  cfg.attr("kp_xy") = original;
  return success;
}

// Without flight data the answer is the origin, which a caller cannot tell from a drone that is
// really there.
Typed<"tuple[float, float, float]"> get_position(py::object self) {
  py::object s = current_state(self);
  if (s.is_none()) return py::make_tuple(0.0, 0.0, 0.0);
  return py::make_tuple(s.attr("x"), s.attr("y"), s.attr("z"));
}

Typed<"float"> get_yaw(py::object self) {
  py::object s = current_state(self);
  if (s.is_none()) return py::float_(0.0);
  return s.attr("yaw");
}

// Flies to the present position with a new heading. From 350, a turn of 20 gives 370 and folds to
// 10; from 90, a turn of -120 gives -30 and folds to 330.
Typed<"bool"> rotate(py::object self, Typed<"float"> degrees) {
  py::object current = current_state(self);
  if (current.is_none()) return py::bool_(false);
  py::object sum = py::reinterpret_steal<py::object>(PyNumber_Add(current.attr("yaw").ptr(), degrees.ptr()));
  if (!sum) throw py::error_already_set();
  py::object heading = fold_heading(sum);
  return self.attr("fly_to")(current.attr("x"), current.attr("y"), current.attr("z"), "yaw"_a = heading)
      .attr("success");
}

// Makes the present pose the target and runs control steps for the duration. The altitude limits
// still apply: at 20 cm with a minimum of 30, the drone is steered to 30.
bool hover(py::object self, Typed<"float"> duration_sec) {
  double duration = real(duration_sec, "duration_sec");
  if (std::isnan(duration)) throw tarvik::ValueError("duration_sec must not be NaN");
  const double period = settings(self).period();  // refused before anything is sent
  py::object current = current_state(self);
  if (current.is_none()) return false;
  py::object x = current.attr("x"), y = current.attr("y"), z = current.attr("z"), yaw = current.attr("yaw");
  call_user_method(self, "set_target", {x, y, z, yaw});
  tarvik::bind::MotionLoop loop(link_of(self));
  bool held = neutral_on_error(self, [&] {
    double start = tc::monotonic_now();
    return tc::hold_loop(start, duration, period, loop_hooks(loop), [&] { return loop_step(self, loop); });
  });
  // On a lost link this raises NotReady, so the held flag is not returned in that case.
  finish(self, loop);
  return held;
}

// Turns the drone's command result into a plain bool; every result other than SUCCESS reads as
// False.
bool command_succeeded(py::handle result) { return result.equal(classes().command_result.attr("SUCCESS")); }

// Defines a getter and no setter, so assigning to the property raises AttributeError. The getter
// hands out the stored object itself, so changing a field of controller.config changes the
// settings in use.
template <tarvik::bind::TypeText Type>
void def_property(py::handle cls, const char* name, const char* field) {
  std::string key = field;
  py::cpp_function getter([key](py::object self) -> Typed<Type> { return self.attr(key.c_str()); }, py::name(name));
  py::setattr(cls, name, py::module_::import("builtins").attr("property")(getter));
}

}  // namespace

TARVIK_PY_MODULE(control_flight_controller, "tarvik.control.flight_controller", m) {
  m.doc() = "The closed-loop flight controller.";
  py::module_ models = py::module_::import("tarvik.control.models");
  py::module_ types = py::module_::import("tarvik.core.types");
  // Filled in before the class is built, since the default speed of move_to is taken from
  // velocity_level while the methods are being defined.
  Classes& c = classes();
  c.flight_state = models.attr("FlightState");
  c.controller_config = models.attr("ControllerConfig");
  c.controller_result = models.attr("ControllerResult");
  c.velocity_level = types.attr("VelocityLevel");
  c.command_result = types.attr("CommandResult");
  c.not_ready = py::module_::import("tarvik.core.exceptions").attr("NotReady");
  for (const char* name : {"FlightState", "ControllerConfig", "ControllerResult"}) m.attr(name) = models.attr(name);
  m.attr("VelocityLevel") = c.velocity_level;
  m.attr("CommandResult") = c.command_result;

  py::dict ns;
  ns["__doc__"] = "Flies the drone to a target position and heading with manual-control commands.";
  py::object cls = tarvik::bind::new_class(m, "ManualFlightController", tarvik::bind::object_base(), ns);
  const auto self = py::arg("self");
  def_method(cls, "__init__", &init, self, py::arg("drone"), py::arg("config") = py::none());
  def_method(cls, "configure", &configure, self,
             "Changes fields of the settings record in place; returns the controller.");
  def_method(cls, "set_target", &set_target, self, py::arg("x"), py::arg("y"), py::arg("z"),
             py::arg("yaw") = py::none(), "Sets the target pose (altitude limited, heading folded into [0, 360)).");
  def_method(cls, "_get_current_state", &get_current_state, self);
  def_method(cls, "update", &update, self, "One control step; False without a target or recent flight data.");
  def_method(cls, "has_converged", &has_converged, self, "Whether the drone is within both tolerances of the target.");
  def_method(cls, "stop", &stop, self, "Sends the neutral command and clears the target.");
  def_method(cls, "fly_to", &fly_to, self, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("yaw") = py::none(),
             py::arg("timeout") = py::none(), "Flies to the target under closed-loop control; a ControllerResult.");
  def_method(cls, "move_to", &move_to, self, py::arg("x"), py::arg("y"), py::arg("z"),
             py::arg("speed") = c.velocity_level.attr("ZOOM"), "fly_to at a speed level; True when it converged.");
  def_method(cls, "get_position", &get_position, self);
  def_method(cls, "get_yaw", &get_yaw, self);
  // Passed straight to the drone, with no use of the controller's target or state.
  def_method(cls, "get_obstacles", [](py::object s) -> Typed<"tarvik.core.models.Obstacles"> {
    return s.attr("_drone").attr("get_obstacles")();
  }, self);
  def_method(cls, "rotate", &rotate, self, py::arg("degrees"), "Turns by `degrees` on the spot; True when reached.");
  // Takeoff and landing are the drone's own commands; they neither set nor clear the controller's
  // target.
  def_method(cls, "takeoff", [](py::object s, Typed<"int"> height_cm) {
    return command_succeeded(s.attr("_drone").attr("takeoff")("height_cm"_a = height_cm));
  }, self, py::arg("height_cm") = 100);
  def_method(cls, "land", [](py::object s) { return command_succeeded(s.attr("_drone").attr("land")()); }, self);
  def_method(cls, "hover", &hover, self, py::arg("duration_sec") = 1.0,
             "Holds the present pose for `duration_sec` seconds; False when a step finds no flight data.");
  def_property<"velkiron.Velkiron">(cls, "drone", "_drone");
  def_property<"ControllerConfig">(cls, "config", "_config");
}
