// tarvik.core.types: the public enumerations as real enum.IntEnum / enum.IntFlag classes,
// built from the table in types.hpp.
#include <pybind11/native_enum.h>

#include "bind/module.hpp"
#include "tarvik/core/types.hpp"

namespace py = pybind11;

TARVIK_PY_MODULE(core_types, "tarvik.core.types", m) {
#define TARVIK_ADD_MEMBER(name, v) e.value(#name, E::name);
#define TARVIK_BIND_ENUM(Name, base, MEMBERS)          \
  {                                                    \
    using E = tarvik::Name;                            \
    py::native_enum<E> e(m, #Name, base);              \
    MEMBERS(TARVIK_ADD_MEMBER)                         \
    e.finalize();                                      \
  }
  TARVIK_PUBLIC_ENUMS(TARVIK_BIND_ENUM)
#undef TARVIK_BIND_ENUM
#undef TARVIK_ADD_MEMBER
}
