// Conversion between the core's dynamic Value and Python objects, at the binding boundary.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/core/value.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// dict -> Map (keys and values converted), list/tuple -> List, bool/int/float/str/bytes as
// themselves, None -> None. Integer enumeration members become plain integers. Other
// numbers come through the host's numeric protocols (number_to_value). Other objects raise
// TypeError.
Value to_value(py::handle obj);

// A number as the host's own conversions take it: bool, int and float as themselves, a
// numpy bool as a bool, anything whose __index__ gives an int as that int, and, when `reals`,
// anything else with __float__ as a float (a 0-d float array, whose __index__ refuses). Returns false (no Python error left set) for anything else,
// including an object whose conversion raises.
bool number_to_value(py::handle obj, Value& out, bool reals = true);
py::object from_value(const Value& v);

}  // namespace tarvik::bind

namespace pybind11::detail {
template <>
struct type_caster<tarvik::Value> {
  PYBIND11_TYPE_CASTER(tarvik::Value, const_name("object"));
  bool load(handle src, bool) {
    value = tarvik::bind::to_value(src);
    return true;
  }
  static handle cast(const tarvik::Value& v, return_value_policy, handle) {
    return tarvik::bind::from_value(v).release();
  }
};
}  // namespace pybind11::detail
