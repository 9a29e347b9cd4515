// Gives a module live attributes backed by a LiveValues store: reading the attribute reads
// the store, assigning it writes the store.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/core/live_values.hpp"

namespace tarvik::bind {

void bind_live_values(pybind11::module_& m, LiveValues& store);

}  // namespace tarvik::bind
