// A Python object whose annotation in pybind11's typed signature line is a given text:
//
//   [](py::object self, Typed<"Vector3"> other) -> Typed<"Self"> { ... }
//
// The text is a builtin ("float", "str | None"), a dotted name ("tarvik.core.types.LEDMode"), a
// name of the function's own module ("Vector3"), or Self; the stub generator writes it as it
// stands. The object is taken as it is: no check, no conversion.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace tarvik::bind {

namespace typed_detail {
inline bool any_object(PyObject*) { return true; }
}  // namespace typed_detail

template <pybind11::typing::StringLiteral Text>
class Typed : public pybind11::object {
 public:
  PYBIND11_OBJECT_DEFAULT(Typed, object, typed_detail::any_object)
};

}  // namespace tarvik::bind

namespace pybind11::detail {

template <pybind11::typing::StringLiteral Text>
struct handle_type_name<tarvik::bind::Typed<Text>> {
  static constexpr auto name = const_name(sanitize_string_literal<Text>().name);
};

}  // namespace pybind11::detail
