// Velkiron: manual stick control, the application mode and flight-controller creation. These
// need a connection but no heartbeat or battery test: a stick frame is one datagram.
#include <array>
#include <string_view>
#include <cmath>

#include "velkiron/facade.hpp"

namespace velkiron {

namespace {

using namespace pybind11::literals;

const Name kConfig("_config"), kInvalidParameter("InvalidParameter"),
    kFlightControllerConfig("FlightControllerConfig"), kManualFlightController("ManualFlightController");

constexpr const char* kAxes[] = {"forward", "right", "up", "rotate"};
// The most stick frames a second the link carries: one datagram each, answered by the drone's
// own control loop.
constexpr long kMostFramesPerSecond = 100;

bool compares(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A stick value as the wire's integer: clamped to [-1.0, 1.0] (an infinity to its bound), scaled
// by 1000 and truncated. NaN is refused: it must never turn into full deflection.
py::object stick(py::handle v, const char* name) {
  PyObject* o = v.ptr();
  if (PyFloat_CheckExact(o)) {  // the common case, in C with the same result
    double d = PyFloat_AS_DOUBLE(o);
    if (std::isnan(d)) raise(kInvalidParameter, name, v, "a number from -1.0 to 1.0");
    double c = d < 1.0 ? d : 1.0;
    c = c > -1.0 ? c : -1.0;
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(c * 1000.0));
  }
  if (is_nan(v)) raise(kInvalidParameter, name, v, "a number from -1.0 to 1.0");
  static PyObject* one = PyFloat_FromDouble(1.0);          // kept for the life of the process
  static PyObject* minus_one = PyFloat_FromDouble(-1.0);
  static PyObject* scale = PyLong_FromLong(1000);
  py::handle c = compares(v, one, Py_LT) ? v : py::handle(one);
  c = compares(c, minus_one, Py_GT) ? c : py::handle(minus_one);
  py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(c.ptr(), scale));
  if (!scaled) throw py::error_already_set();
  PyObject* n = PyNumber_Long(scaled.ptr());
  if (!n) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// A stick value for the control server's stream: a real number of any type as a fraction of full
// deflection clamped to [-1.0, 1.0] (an int or float within it unchanged); anything else as it is
// (the control server refuses it).
py::object stick_fraction(py::handle v) {
  if (!is_real(v)) return py::reinterpret_borrow<py::object>(v);
  static PyObject* one = PyLong_FromLong(1);  // kept for the life of the process
  static PyObject* minus_one = PyLong_FromLong(-1);
  if (compares(v, one, Py_GT)) return py::float_(1.0);
  if (compares(v, minus_one, Py_LT)) return py::float_(-1.0);
  // In range: given on as it is (a numpy float scales in its own precision, as
  // send_manual_control's do: np.float32(0.7) is 700), but a number the server's arithmetic
  // cannot mix with floats (Decimal, Fraction) as a float.
  const bool as_given = PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) ||
                        std::string_view(Py_TYPE(v.ptr())->tp_name).starts_with("numpy.");
  return as_given ? py::reinterpret_borrow<py::object>(v) : plain_number(v);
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
  require_finite(duration_sec, "duration_sec");
  for (std::size_t i = 0; i < 4; ++i) require_finite(a[i + 1], kAxes[i]);
  // Every real number type alike (numpy scalars, Fraction, Decimal, bool); the control server
  // gets the rate and duration as an int or a float.
  static PyObject* zero = PyLong_FromLong(0);  // kept for the life of the process
  static PyObject* most = PyLong_FromLong(kMostFramesPerSecond);
  if (!is_real(duration_sec) || compares(duration_sec, zero, Py_LT))
    raise(kInvalidParameter, "duration_sec", duration_sec, "a finite number of seconds, 0 or more");
  if (!is_real(rate_hz) || !compares(rate_hz, zero, Py_GT) || !compares(rate_hz, most, Py_LE))
    raise(kInvalidParameter, "rate_hz", rate_hz, "a number above 0, at most 100");
  // As the float the server computes with: a rate that underflows to 0 (Fraction(1, 10**400)),
  // or a duration too large for a float, is refused as the value it is.
  auto as_plain = [](py::handle v, const char* name, const char* valid, bool positive) {
    py::object n;
    try {
      n = plain_number(v);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OverflowError)) throw;
      raise(kInvalidParameter, name, v, valid);
    }
    if (positive && PyFloat_Check(n.ptr()) && !(PyFloat_AS_DOUBLE(n.ptr()) > 0)) raise(kInvalidParameter, name, v, valid);
    return n;
  };
  py::object duration = as_plain(duration_sec, "duration_sec", "a finite number of seconds, 0 or more", false);
  py::object rate = as_plain(rate_hz, "rate_hz", "a number above 0, at most 100", true);
  return server(self).attr("manual_fly")(
      "duration_sec"_a = duration, "forward"_a = stick_fraction(forward),
      "right"_a = stick_fraction(right), "up"_a = stick_fraction(up), "rotate"_a = stick_fraction(rotate),
      "rate_hz"_a = rate, "on_frame"_a = on_frame);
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
  py::object mode = whole_number(a[0], "mode", 0, 255);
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
       "Sends one stick frame: each axis a fraction of full deflection, clamped to [-1.0, 1.0]; "
       "returns whether it was sent."},
      {"manual_fly",
       {{"duration_sec", "float"}, {"forward", "float", "0.0"}, {"right", "float", "0.0"}, {"up", "float", "0.0"},
        {"rotate", "float", "0.0"}, {"rate_hz", "float", "20"}, {"on_frame", "ManualFlyFrameCallback | None", "None"}},
       "bool", manual_fly,
       "Holds the sticks for duration_sec at rate_hz frames a second (at most 100) in application mode 1, then "
       "sends the zero frame and restores the mode; returns False when a frame could not be sent."},
      {"stop_manual_control", {}, "bool", stop_manual_control,
       "Sends the centred stick frame (also after the drone closed the link)."},
      {"send_app_heartbeat", {{"user_mode", "int", "1"}}, "bool", send_app_heartbeat, "Sends one application heartbeat."},
      {"set_app_mode", {{"mode", "int"}}, "None", set_app_mode,
       "Sets the application mode (0 to 255) that the heartbeat reports once a second."},
      {"get_app_mode", {}, "int", get_app_mode, "The application mode of this connection (2 until set)."},
      {"create_flight_controller", {{"config", "FlightControllerConfig | None", "None"}}, "ManualFlightController",
       create_flight_controller,
       "A new closed-loop flight controller flying through this facade."},
  };
}

}  // namespace velkiron
