// The C stack left on the calling thread: a walk over outside data (the JSON reader, the model
// layer's bind::Depth) asks `exhausted()` at each level and stops with an error before the stack
// runs out, whatever the thread's stack size and the limit in force.
#pragma once

#include <cstdint>

namespace tarvik::stack {

// The lowest address this thread's walks may reach (its stack's low end plus a margin), read
// once per thread from the thread's stack bounds; UINTPTR_MAX until then.
std::uintptr_t& floor_of_thread() noexcept;
// The slow road: reads the bounds when not known yet; true when `sp` lies inside this thread's
// stack and below its floor.
bool below_floor(std::uintptr_t sp) noexcept;

// True when the calling frame is too near the end of its thread's stack.
inline bool exhausted() noexcept {
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return sp < floor_of_thread() && below_floor(sp);
}

}  // namespace tarvik::stack
