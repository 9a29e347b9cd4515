// Velkiron: manual stick control, the application mode and flight-controller creation. These
// need a connection but no heartbeat or battery test: a stick frame is one datagram.
#include <array>
#include <string_view>
#include <cmath>

#include "tarvik/control/pd_control.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using namespace pybind11::literals;

const Name kFlightControllerConfig("FlightControllerConfig"),
    kManualFlightController("ManualFlightController");

constexpr const char* kAxes[] = {"forward", "right", "up", "rotate"};

// A numpy float scales in its own precision (np.float32(0.7) is 700, not 699).
bool numpy_real(py::handle v) {
  return !PyIndex_Check(v.ptr()) && std::string_view(Py_TYPE(v.ptr())->tp_name).starts_with("numpy.");
}

// A stick value as the wire's integer: clamped to [-1.0, 1.0] (an infinity to its bound), scaled
// by 1000 and truncated. NaN is refused: it must never turn into full deflection. The value is read
// once (an integer of any type as a Python int: np.int8(1) is 1000).
py::object stick(py::handle v, const char* name) {
  static const char* valid = "a number from -1.0 to 1.0";
  PyObject* o = v.ptr();
  double d = 0;
  if (PyFloat_CheckExact(o)) {  // the common case
    d = PyFloat_AS_DOUBLE(o);
  } else {
    d = number_arg(v, name).value;
  }
  if (std::isnan(d)) raise(kInvalidParameter, name, v, valid);
  if (d >= 1.0) return py::int_(1000);
  if (d <= -1.0) return py::int_(-1000);
  if (numpy_real(v)) {
    static PyObject* scale = PyLong_FromLong(1000);  // kept for the life of the process
    py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(o, scale));
    if (!scaled) throw py::error_already_set();
    PyObject* i = PyNumber_Long(scaled.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
  }
  return py::reinterpret_steal<py::object>(PyLong_FromDouble(d * 1000.0));
}

// A stick value for the control server's stream: a real number of any type as a fraction of full
// deflection clamped to [-1.0, 1.0] (an int or float within it unchanged, a numpy float as it is
// so that the server scales it in its own precision, as send_manual_control does; an integer of
// another type as an int, any other number as its float); NaN and infinities refused, what is no
// number a TypeError.
py::object stick_fraction(py::handle v, const char* name) {
  Number n = number_arg(v, name);
  if (!std::isfinite(n.value)) raise(kInvalidParameter, name, v, "a finite number");
  if (n.value > 1.0) return py::float_(1.0);
  if (n.value < -1.0) return py::float_(-1.0);
  const bool as_given = PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) || numpy_real(v);
  return as_given ? py::reinterpret_borrow<py::object>(v) : n.plain;
}

py::object send_manual_control(py::handle self, const Args& a) {
  require_connected_flag(self);
  std::array<py::object, 4> axes;
  bool moving = false;
  for (std::size_t i = 0; i < 4; ++i) {
    axes[i] = stick(a[i], kAxes[i]);
    moving = moving || truthy(axes[i]);
  }
  // The neutral frame goes out over a lost link too (the stick path needs no TCP); moving
  // sticks are refused there.
  if (moving) refuse_lost_link(self);
  static const Name method("send_manual_control");
  py::object srv = server(self);
  PyObject* args[] = {srv.ptr(), axes[0].ptr(), axes[1].ptr(), axes[2].ptr(), axes[3].ptr()};
  PyObject* r = PyObject_VectorcallMethod(method.ptr(), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object manual_fly(py::handle self, const Args& a) {
  auto [duration_sec, forward, right, up, rotate, rate_hz, on_frame] = a.unpack<7>();
  require_connection(self);
  // Each number read once, checked and handed on as that value: every real number type alike
  // (numpy scalars, Fraction, Decimal, bool), the control server gets an int or a float. A rate
  // that is 0 as a float (Fraction(1, 10**400)) or a duration beyond a float is refused.
  static const char* valid_duration = "a finite number of seconds, 0 or more";
  static const char* valid_rate = "a number above 0, at most 100";
  std::optional<Number> duration = number_of(duration_sec);
  if (!duration || !std::isfinite(duration->value) || duration->value < 0)
    raise(kInvalidParameter, "duration_sec", duration_sec, valid_duration);
  std::array<py::object, 4> sticks;
  for (std::size_t i = 0; i < 4; ++i) sticks[i] = stick_fraction(a[i + 1], kAxes[i]);
  std::optional<Number> rate = number_of(rate_hz);
  if (!rate || !(rate->value > 0) || !(rate->value <= tarvik::control::kMostStickFramesPerSecond))
    raise(kInvalidParameter, "rate_hz", rate_hz, valid_rate);
  return server(self).attr("manual_fly")(
      "duration_sec"_a = duration->plain, "forward"_a = sticks[0], "right"_a = sticks[1], "up"_a = sticks[2],
      "rotate"_a = sticks[3], "rate_hz"_a = rate->plain, "on_frame"_a = on_frame);
}

py::object stop_manual_control(py::handle self, const Args&) {
  require_connected_flag(self);  // also over a lost link: the drone is left still
  return server(self).attr("stop_manual_control")();
}

py::object send_app_heartbeat(py::handle self, const Args& a) {
  require_connection(self);
  return server(self).attr("send_app_heartbeat")(a[0]);
}

py::object set_app_mode(py::handle self, const Args& a) {
  require_connection(self);
  // The mode travels in one byte of every broadcast heartbeat: refuse what cannot.
  py::object mode = whole_number(a[0], "mode", range::kByte);
  server(self).attr("set_app_mode")(mode);
  return py::none();
}

py::object get_app_mode(py::handle self, const Args&) {
  require_connection(self);
  return server(self).attr("get_app_mode")();
}

py::object create_flight_controller(py::handle self, const Args& a) {
  require_connection(self);
  py::handle config = a[0];
  py::object controller_config = config.is_none()
                                     ? py::object(global(kFlightControllerConfig).attr("from_drone_config")(field(self, kConfig)))
                                     : py::reinterpret_borrow<py::object>(config);
  return global(kManualFlightController)(self, controller_config);
}

}  // namespace

std::vector<MethodSpec> manual_methods() {
  return {
      {"send_manual_control",
       {{"forward", "float", "0.0"}, {"right", "float", "0.0"}, {"up", "float", "0.0"}, {"rotate", "float", "0.0"}},
       "bool", send_manual_control,
       help_text("Sends one stick frame, as a remote control does (the drone flies by it until the next frame).",
                 {"forward, right, up, rotate: each a fraction of full deflection, clamped to [-1.0, 1.0]."},
                 "bool: whether the frame was sent.",
                 {"NotReady: when not connected; moving sticks also when the link was lost (all-zero sticks still "
                  "go out).",
                  "InvalidParameter: an axis that is NaN (TypeError: one that is no number)."})},
      {"manual_fly",
       {{"duration_sec", "float"}, {"forward", "float", "0.0"}, {"right", "float", "0.0"}, {"up", "float", "0.0"},
        {"rotate", "float", "0.0"}, {"rate_hz", "float", "20"}, {"on_frame", "ManualFlyFrameCallback | None", "None"}},
       "bool", manual_fly,
       help_text("Flies by sticks for a while: sends the frame rate_hz times a second in application mode 1, then "
                 "the centred frame, and restores the mode.",
                 {"duration_sec: seconds, a finite number, 0 or more.",
                  "forward, right, up, rotate: each a fraction of full deflection, clamped to [-1.0, 1.0].",
                  "rate_hz: frames a second, above 0 and at most 100.",
                  "on_frame: called after each frame with (forward, right, up, rotate, frame index, sent), and after "
                  "the centred frame (None: nothing)."},
                 "bool: True when every frame was sent; False when one could not be, or the link was lost.",
                 {"NotReady: when not connected, or the link was lost.",
                  "InvalidParameter: an argument out of its range (TypeError: one that is no number).",
                  "What on_frame raises, once the centred frame was sent and the mode restored."})},
      {"stop_manual_control", {}, "bool", stop_manual_control,
       help_text("Sends the centred stick frame: the drone stops moving by sticks (also over a lost link).", {},
                 "bool: whether the frame was sent.", {"NotReady: when not connected."})},
      {"send_app_heartbeat", {{"user_mode", "int", "1"}}, "bool", send_app_heartbeat, help_text("Sends one application heartbeat now (the link sends one a second by itself).",
                 {"user_mode: the application mode the heartbeat reports."}, "bool: whether it was sent.",
                 {"NotReady: when not connected, or the link was lost."})},
      {"set_app_mode", {{"mode", "int"}}, "None", set_app_mode,
       help_text("Sets the application mode that the link's heartbeat reports once a second.",
                 {"mode: a whole number from 0 to 255."}, "None.",
                 {"NotReady: when not connected, or the link was lost.",
                  "InvalidParameter: a mode out of range (TypeError: one that is no number)."})},
      {"get_app_mode", {}, "int", get_app_mode, help_text("The application mode the heartbeat of this connection reports.", {},
                 "int: the mode (2 until set_app_mode changes it).",
                 {"NotReady: when not connected, or the link was lost."})},
      {"create_flight_controller", {{"config", "FlightControllerConfig | None", "None"}}, "ManualFlightController",
       create_flight_controller,
       help_text("Makes a closed-loop flight controller that flies this drone to points by its sticks.",
                 {"config: the controller's gains and limits (None: made from this facade's configuration)."},
                 "ManualFlightController: a new controller, not yet running.",
                 {"NotReady: when not connected, or the link was lost.",
                  "InvalidParameter: a setting of the configuration out of its range."})},
  };
}

}  // namespace velkiron
