/*
 * Gives calls and halts their places in one order and remembers which calls each thread is
 * running. An atomic counter, shared by all threads, is read by calls and moved on by halts. Each
 * thread has its own stack of calls, which CallScope pushes to and pops from; call_place reads its
 * top.
 */
#include "tarvik/core/call_order.hpp"

#include <atomic>
#include <vector>

namespace tarvik {

namespace {

std::atomic<std::uint64_t> g_order{1};

struct ThreadCall {
  std::uint64_t place;
  bool carried;  // made elsewhere and not yet adopted by a call opened inside it
};
thread_local std::vector<ThreadCall> t_calls;

}  // namespace

std::uint64_t place_now() noexcept { return g_order.load(); }
// At order 5 a call holds 5; a halt moves the order to 6 and takes 6. The earlier call lies before
// it, and a call made afterwards also gets 6, which is not before it.
std::uint64_t take_halt_place() noexcept { return g_order.fetch_add(1) + 1; }

std::uint64_t call_place() noexcept { return t_calls.empty() ? place_now() : t_calls.back().place; }
bool in_call() noexcept { return !t_calls.empty(); }

CallScope::CallScope(Kind kind, std::uint64_t place) {
  switch (kind) {
    case Kind::Carried:
      break;
    case Kind::Outermost:
      if (!t_calls.empty()) return;
      place = place_now();
      break;
    case Kind::Made:
      if (!t_calls.empty() && t_calls.back().carried) {  // the carried call itself
        // Cleared so that only the first call inside adopts the place; a further Made scope is a
        // call of its own.
        t_calls.back().carried = false;
        return;
      }
      place = place_now();
      break;
  }
  t_calls.push_back({place, kind == Kind::Carried});
  opened_ = true;
}

CallScope::~CallScope() {
  // Only a scope that pushed an entry pops one. Scopes must therefore end on their own thread,
  // innermost first.
  if (opened_ && !t_calls.empty()) t_calls.pop_back();
}

}  // namespace tarvik
