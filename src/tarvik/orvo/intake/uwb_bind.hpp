// Binding-layer services of tarvik.orvo.uwb for the other binding files.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/orvo/intake/uwb.hpp"

namespace tarvik::orvo::uwb::bind {

namespace py = pybind11;

// The Python frame object of a received frame, as Uwb.decode makes it from a list of the
// frame's byte values (a state frame keeps that list as `buf`). tarvik.orvo.uwb must have been
// imported.
py::object frame_object(const Frame& frame);

}  // namespace tarvik::orvo::uwb::bind
