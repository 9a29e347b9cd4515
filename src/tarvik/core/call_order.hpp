// The one order of the process's calls and halts. A call takes its place as it is made
// (place_now()); a LAND or a stop sent takes the next place (take_halt_place()). A moving command
// is refused when its drone halted at a place after its call's: the call was made before that
// LAND went out, however long it waited to run (a queue, another thread's call).
//
// The calls of a thread (innermost last): a facade method's call opens one at its place now; a
// call made earlier elsewhere and run here (a queue's call, a task on a link thread) is opened
// as carried, with its place, and the first call opened inside it is that call (it adopts the
// place). Without a call, a task judges by the order now.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvik {

// The order now: the place a call made now takes.
std::uint64_t place_now() noexcept;
// Moves the order on for a LAND or a stop: the place it takes (every call made before it holds
// a smaller one).
std::uint64_t take_halt_place() noexcept;

// The place of the call this thread runs (its innermost); the order now when none.
std::uint64_t call_place() noexcept;
// Whether this thread runs a call.
bool in_call() noexcept;

// One call of this thread, while alive.
class CallScope {
 public:
  enum class Kind {
    Made,      // a call made now: its place is the order now, or a carried call's it adopts
    Carried,   // a call made earlier (`place`), run here
    Outermost  // a call only when the thread runs none (a task of the core called directly)
  };
  explicit CallScope(Kind kind = Kind::Made, std::uint64_t place = 0);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool opened_ = false;
};

}  // namespace tarvik
