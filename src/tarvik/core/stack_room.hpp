// The C stack left on the calling thread, for core code that recurses over outside data (the
// JSON reader): such a walk asks `exhausted()` at each level and stops with an error before the
// stack runs out, whatever the thread's stack size. The host's binding installs its own measure
// (bind/model/depth.hpp's, which knows the interpreter's threads); without one a thread's pthread
// bounds are read once.
#pragma once

namespace tarvik::stack {

// True when the calling frame is too near the end of its thread's stack.
using Measure = bool (*)() noexcept;

// Replaces the measure (nullptr: the built-in one). Set once, before threads walk.
void set_measure(Measure measure) noexcept;

bool exhausted() noexcept;

}  // namespace tarvik::stack
