// The C stack left on this thread, for bind::Depth.
#include "bind/depth.hpp"

#include <pthread.h>

#include <algorithm>

namespace tarvik::bind::stack {

namespace {

struct Bounds {
  std::uintptr_t floor = UINTPTR_MAX;  // low end + margin; 0 when the bounds cannot be read
  std::uintptr_t low = 0, high = 0;
  bool read = false;
};

thread_local Bounds bounds;

// What a walk keeps free below it: room for one more level of any road between two checks
// (a nested call of the host, a conversion's Python code) and for raising the error.
std::uintptr_t margin_of(std::uintptr_t size) {
  return std::clamp<std::uintptr_t>(size / 16, 32 * 1024, 256 * 1024);
}

void read_bounds(Bounds& b) {
  b.read = true;
  b.floor = 0;  // unknown: only the recursion limit counts
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.high = b.low + size;
    std::uintptr_t margin = margin_of(size);
    // A stack too small for the margin: keep half of it.
    b.floor = margin < size / 2 ? b.low + margin : b.low + size / 2;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

std::uintptr_t& floor_of_thread() noexcept { return bounds.floor; }

bool below_floor(std::uintptr_t sp) noexcept {
  Bounds& b = bounds;
  if (!b.read) read_bounds(b);
  // A frame outside the thread's stack (a coroutine's own stack): not ours to judge.
  return sp < b.floor && sp >= b.low && sp < b.high;
}

bool check(const char* where) noexcept {
  if (!exhausted()) return true;
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  return false;
}

}  // namespace tarvik::bind::stack
