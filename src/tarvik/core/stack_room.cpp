// The C stack left on a thread: its bounds read once per thread (the process's first thread, whose
// stack grows on demand, follows the limit in force).
#include "tarvik/core/stack_room.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvik::stack {

namespace {

struct Bounds {
  // Below it the slow road decides: low end + margin; 0 when the bounds cannot be read.
  std::uintptr_t floor = UINTPTR_MAX;
  std::uintptr_t low = 0, high = 0;    // where a frame counts as this thread's
  bool read = false;
  // The process's first thread: its stack grows on demand, so its low end follows the limit in
  // force and never passes the mapping below and the kernel's guard gap (or a conservative
  // reach). The limit is read again each time the stack goes kRecheck deeper than
  // it was when last read (above that the pages are there whatever the limit says now):
  // `floor` is then the higher of the limit's floor and that point.
  bool main = false;
  rlim_t limit = 0;                 // the limit `limit_floor` was taken from
  std::uintptr_t limit_floor = 0;   // low end under `limit` + margin
};

constexpr std::uintptr_t kRecheck = 16 * 1024;

thread_local Bounds bounds;

// A main stack whose surroundings glibc cannot read is taken to reach at most this far below its
// top: the kernel leaves at least 128 MiB free below a new process's stack for it to grow into.
constexpr std::uintptr_t kDefaultReach = 64u << 20;
// At most what exec() puts above the first frame (argument and environment texts, their
// pointers, the auxiliary vector), when the executable's name is not found there.
constexpr std::uintptr_t kMostArguments = (6u << 20) + (64u << 10);

// What a walk keeps free below it: room for one more level of any road between two checks
// (a nested call of the host, a conversion's Python code) and for raising the error.
std::uintptr_t margin_of(std::uintptr_t size) {
  return std::clamp<std::uintptr_t>(size / 16, 32 * 1024, 256 * 1024);
}

// The floor over a stack spanning [low, high).
std::uintptr_t floor_over(std::uintptr_t low, std::uintptr_t high) {
  const std::uintptr_t size = high - low;
  const std::uintptr_t margin = margin_of(size);
  // A stack too small for the margin: keep half of it.
  return margin < size / 2 ? low + margin : low + size / 2;
}

std::uintptr_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::uintptr_t>(p) : 4096;
}

std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t page) { return (v + page - 1) & ~(page - 1); }

// The stack pointer the process started with (glibc's), or 0.
std::uintptr_t process_stack_end() {
  void* sym = dlsym(RTLD_DEFAULT, "__libc_stack_end");
  return sym ? reinterpret_cast<std::uintptr_t>(*static_cast<void**>(sym)) : 0;
}

// The kernel's default gap between a growing stack and the mapping below it (`stack_guard_gap`).
constexpr std::uintptr_t kGuardPages = 256;

rlim_t stack_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) != 0) return RLIM_INFINITY;
  return rl.rlim_cur;
}

// The main stack's floor under the limit in force (`b.limit`): the kernel lets its mapping reach
// that far below its top, never into the guard gap above the mapping below, whose end glibc's
// bounds give when it comes first (at most kDefaultReach below the top when they cannot be read).
// `low` only ever goes down: pages a higher limit let the stack take stay its own.
void main_bounds(Bounds& b) {
  const rlim_t limit = b.limit;
  const bool by_limit = limit != RLIM_INFINITY && limit < b.high;
  std::uintptr_t low = b.high > kDefaultReach ? b.high - kDefaultReach : 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    const auto below = pthread_attr_getstack(&attr, &addr, &size) == 0 ? reinterpret_cast<std::uintptr_t>(addr) : 0;
    pthread_attr_destroy(&attr);
    // glibc's low end is the limit's unless the mapping below comes first.
    if (below && below < b.high)
      low = by_limit && below < b.high - limit + page_size() ? 0 : std::min(below + kGuardPages * page_size(), b.high);
  }
  if (by_limit && b.high - static_cast<std::uintptr_t>(limit) > low) low = b.high - static_cast<std::uintptr_t>(limit);
  b.low = std::min(b.low, low);
  b.limit_floor = floor_over(low, b.high);
}

// The process's first thread: its top, the end of what exec() wrote above the first frame (the
// executable's name, from the auxiliary vector), and its bounds. False when its first frame is
// not known.
bool read_main(Bounds& b) {
  const std::uintptr_t start = process_stack_end();
  if (!start) return false;
  const std::uintptr_t page = page_size();
  const auto name = static_cast<std::uintptr_t>(getauxval(AT_EXECFN));
  if (name > start && name - start < kMostArguments)
    b.high = round_up(name + std::strlen(reinterpret_cast<const char*>(name)) + 1, page);
  else
    b.high = round_up(start, page) + kMostArguments;
  b.low = b.high;
  b.main = true;
  b.limit = stack_limit();
  main_bounds(b);
  b.floor = b.limit_floor;
  return true;
}

void read_bounds(Bounds& b) {
  b.read = true;
  b.floor = 0;  // unknown: only the recursion limit counts
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    bool got = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size;
    pthread_attr_destroy(&attr);
    if (got) {
      const auto low = reinterpret_cast<std::uintptr_t>(addr);
      const std::uintptr_t start = process_stack_end();
      // glibc gives the first thread's bounds without the kernel's guard gap and under the limit
      // of the moment: read_main follows both.
      if (!(start && low <= start && start < low + size && read_main(b))) {
        b.low = low;
        b.high = low + size;
        b.floor = floor_over(b.low, b.high);
      }
      return;
    }
  }
  // No bounds from the thread library (no /proc): the process's first thread (a thread the process
  // made has its bounds from the library, also the one a fork() from a thread left).
  if (syscall(SYS_gettid) == getpid()) read_main(b);
}

}  // namespace

std::uintptr_t& floor_of_thread() noexcept { return bounds.floor; }

bool below_floor(std::uintptr_t sp) noexcept {
  Bounds& b = bounds;
  if (!b.read) read_bounds(b);
  // A frame outside the thread's stack (a coroutine's own stack): not ours to judge.
  if (sp < b.low || sp >= b.high) return false;
  if (b.main) {
    // Deeper than ever since the limit was read: the program may have changed it meanwhile
    // (raised it for deep recursion, or lowered it).
    const rlim_t limit = stack_limit();
    if (limit != b.limit) {
      b.limit = limit;
      main_bounds(b);
    }
    b.floor = std::max(b.limit_floor, sp > b.low + kRecheck ? sp - kRecheck : b.low);
    return sp < b.limit_floor;
  }
  return sp < b.floor;
}

}  // namespace tarvik::stack
