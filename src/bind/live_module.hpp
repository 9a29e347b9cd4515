// Gives a module live attributes backed by a LiveValues store: reading the attribute reads
// the store, assigning it writes the store.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "tarvik/core/live_values.hpp"

namespace tarvik::bind {

void bind_live_values(pybind11::module_& m, LiveValues& store);

// Gives the module one computed attribute: reading it calls `get`, assigning it calls `set`.
void bind_module_property(pybind11::module_& m, const char* name, std::function<pybind11::object()> get,
                          std::function<void(pybind11::object)> set);

}  // namespace tarvik::bind
