#include "tarvik/core/stack_room.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tarvik::stack {

namespace {

std::atomic<Measure> g_measure{nullptr};

// The lowest address a walk may reach on this thread (its stack's low end plus a margin for
// one more level and the error's unwinding); 0 when the bounds cannot be read.
struct Bounds {
  std::uintptr_t floor = 0, low = 0, high = 0;
  bool read = false;
};
thread_local Bounds t_bounds;

void read_bounds(Bounds& b) {
  b.read = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.high = b.low + size;
    const std::uintptr_t margin = std::clamp<std::uintptr_t>(size / 16, 32 * 1024, 256 * 1024);
    b.floor = b.low + std::min<std::uintptr_t>(margin, size / 2);
  }
  pthread_attr_destroy(&attr);
}

bool built_in() noexcept {
  Bounds& b = t_bounds;
  if (!b.read) read_bounds(b);
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return sp < b.floor && sp >= b.low && sp < b.high;  // a frame outside the stack: not ours to judge
}

}  // namespace

void set_measure(Measure measure) noexcept { g_measure.store(measure, std::memory_order_release); }

bool exhausted() noexcept {
  const Measure m = g_measure.load(std::memory_order_acquire);
  return m ? m() : built_in();
}

}  // namespace tarvik::stack
