// The core's stack measure (tarvik/core/stack_room.hpp) is the binding's own (bind/model/depth.hpp),
// installed when the extension is loaded, so a reader in core C++ stops where the binding's
// walks do.
#include "bind/model/depth.hpp"
#include "tarvik/core/stack_room.hpp"

namespace {

bool binding_measure() noexcept { return tarvik::bind::stack::exhausted(); }

[[maybe_unused]] const bool installed = (tarvik::stack::set_measure(&binding_measure), true);

}  // namespace
