// The Python face of a frame reader made in C++ (the link's readers), for the binding layer.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "tarvik/orvo/intake/mavanalyzer.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// A tarvik.orvo.mavanalyzer.MavAnalyzer object over `reader` (GIL held). Its `_buffer` is the
// Python face of the reader's buffer and `_mav` that of its codec.
py::object analyzer_object(std::shared_ptr<orvo::MavAnalyzer> reader);

}  // namespace tarvik::bind
