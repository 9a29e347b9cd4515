// Binding-layer services shared by tarvik.control.models and tarvik.control.flight_controller.
// Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarvik/control/pd_control.hpp"

namespace tarvik::control::bind {

namespace py = pybind11;

// A real number through the host's numeric protocols (__index__, __float__); TypeError
// "<what> must be a real number, not '<type>'" for anything else.
double real(py::handle obj, const char* what);

// The attribute `name` of `obj` as a real number.
double real_attr(py::handle obj, const char* name);

// A ControllerConfig's settings, each read once and checked by its row of
// controller_config_sources() (a real number of any type in its range); InvalidParameter
// naming the first field that is not.
struct Settings {
  Gains gains;
  double position_tolerance_cm, yaw_tolerance_deg, control_rate_hz, timeout_sec, min_altitude_cm, max_altitude_cm;
  double period() const { return 1.0 / control_rate_hz; }
};
Settings settings_of(py::handle config);
// The control_rate_hz of a ControllerConfig, checked as settings_of checks it.
double rate_of(py::handle config);

// A new `cls` record from the data center's latest flight data ("Plane", "flight_data"), or
// None while there is none. Stamped with the data center's receive time of that report when
// the data center tells it (get_received_time), otherwise with the time of the read.
py::object state_from_telemetry(py::handle cls, py::handle datacenter);

// `value` in fixed-point notation with `digits` decimals (ties to even on the exact double;
// "inf", "-inf", "nan"); an object that is no number shows as its repr.
std::string fixed(py::handle value, int digits);

}  // namespace tarvik::control::bind
