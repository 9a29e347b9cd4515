// A Python object whose annotation in pybind11's typed signature line is a given text:
//
//   [](py::object self, Typed<"Vector3"> other) -> Typed<"Self"> { ... }
//
// The text is a builtin ("float", "str | None"), a dotted name ("tarvik.core.types.LEDMode"), a
// name of the function's own module ("Vector3"), or Self; the stub generator writes it as it
// stands (no '%', '{', '}', '!', '@' or '-' in it: pybind11 gives those a meaning of its own).
// The object is taken as it is: no check, no conversion.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace tarvik::bind {

template <std::size_t N>
struct TypeText {
  constexpr TypeText(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit on purpose
  char chars[N];
};

namespace typed_detail {
inline bool any_object(PyObject*) { return true; }
}  // namespace typed_detail

template <TypeText Text>
class Typed : public pybind11::object {
 public:
  PYBIND11_OBJECT_DEFAULT(Typed, object, typed_detail::any_object)
};

}  // namespace tarvik::bind

namespace pybind11::detail {

template <tarvik::bind::TypeText Text>
struct handle_type_name<tarvik::bind::Typed<Text>> {
  static constexpr auto name = const_name(Text.chars);
};

}  // namespace pybind11::detail
