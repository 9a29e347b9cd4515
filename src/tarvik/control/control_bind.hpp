// Binding-layer services shared by tarvik.control.models and tarvik.control.flight_controller.
// Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarvik::control::bind {

namespace py = pybind11;

// A real number through the host's numeric protocols (__index__, __float__); TypeError
// "<what> must be a real number, not '<type>'" for anything else.
double real(py::handle obj, const char* what);

// The attribute `name` of `obj` as a real number.
double real_attr(py::handle obj, const char* name);

// A new `cls` record from the data center's latest flight data ("Plane", "flight_data"), or
// None while there is none. Stamped with the data center's receive time of that report when
// the data center tells it (get_received_time), otherwise with the time of the read.
py::object state_from_telemetry(py::handle cls, py::handle datacenter);

// `value` in fixed-point notation with `digits` decimals (ties to even on the exact double;
// "inf", "-inf", "nan"); an object that is no number shows as its repr.
std::string fixed(py::handle value, int digits);

}  // namespace tarvik::control::bind
