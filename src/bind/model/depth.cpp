// The C stack left on this thread, for bind::Depth.
#include "bind/model/depth.hpp"

#include <utility>
#include <vector>

#include <dlfcn.h>
#include <structmember.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvik::bind::stack {

namespace {

struct Bounds {
  // Below it the slow road decides: low end + margin; 0 when the bounds cannot be read.
  std::uintptr_t floor = UINTPTR_MAX;
  std::uintptr_t low = 0, high = 0;    // where a frame counts as this thread's
  bool read = false;
  // The process's first thread: its stack grows on demand, so its low end follows the limit in
  // force and never passes `low` (the mapping below and the kernel's guard gap, or a
  // conservative reach). The limit is read again each time the stack goes kRecheck deeper than
  // it was when last read (above that the pages are there whatever the limit says now):
  // `floor` is then the higher of the limit's floor and that point.
  bool main = false;
  rlim_t limit = 0;                 // the limit `limit_floor` was taken from
  std::uintptr_t limit_floor = 0;   // low end under `limit` + margin
};

constexpr std::uintptr_t kRecheck = 16 * 1024;

thread_local Bounds bounds;

// A main stack whose surroundings cannot be read is taken to reach at most this far below its
// top: the kernel leaves at least 128 MiB free below a new process's stack for it to grow into.
constexpr std::uintptr_t kDefaultReach = 64u << 20;
// At most what exec() puts above the first frame (argument and environment texts, their
// pointers, the auxiliary vector), when the stack's top cannot be read.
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

// The gap the kernel keeps between a growing stack and the mapping below it: the boot
// setting `stack_guard_gap=` (pages) when readable, else its default of 256 pages.
std::uintptr_t guard_gap(std::uintptr_t page) {
  std::uintptr_t pages = 256;
  if (std::FILE* f = std::fopen("/proc/cmdline", "re")) {
    char line[4096];
    if (std::fgets(line, sizeof line, f)) {
      for (const char* p = std::strstr(line, "stack_guard_gap="); p; p = std::strstr(p + 1, "stack_guard_gap=")) {
        if (p != line && p[-1] != ' ') continue;
        char* end = nullptr;
        unsigned long long v = std::strtoull(p + std::strlen("stack_guard_gap="), &end, 0);
        if (end != p + std::strlen("stack_guard_gap=")) pages = static_cast<std::uintptr_t>(v);
      }
    }
    std::fclose(f);
  }
  return pages * page;
}

// The mapping holding `addr` in the process's map file read below: its end, and the end of the
// mapping below it (0 when none). False when the maps cannot be read or `addr` lies in no mapping.
bool mapping_of(std::uintptr_t addr, std::uintptr_t& top, std::uintptr_t& below) {
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  bool found = false;
  std::uintptr_t last_end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line, "%llx-%llx", &from, &to) == 2) {
      if (from <= addr && addr < to) {
        top = static_cast<std::uintptr_t>(to);
        below = last_end;
        found = true;
        break;
      }
      last_end = static_cast<std::uintptr_t>(to);
    }
    // The rest of a line longer than the buffer (a long path).
    while (!whole && std::fgets(line, sizeof line, f) && !std::strchr(line, '\n')) {
    }
  }
  std::fclose(f);
  return found;
}

rlim_t stack_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) != 0) return RLIM_INFINITY;
  return rl.rlim_cur;
}

// The main stack's floor under `limit`: the kernel lets the stack's mapping reach `limit`
// bytes below its top (`high`), never nearer than `low` allows.
std::uintptr_t main_floor(const Bounds& b, rlim_t limit) {
  std::uintptr_t low = b.low;
  if (limit != RLIM_INFINITY && limit < b.high && b.high - static_cast<std::uintptr_t>(limit) > low)
    low = b.high - static_cast<std::uintptr_t>(limit);
  return floor_over(low, b.high);
}

// The process's first thread: its top (the mapping's end) and the lowest address it may ever
// grow to, from the maps when they can be read, else from the auxiliary vector and a
// conservative reach. False when the process's first frame is not known.
bool read_main(Bounds& b) {
  const std::uintptr_t start = process_stack_end();
  if (!start) return false;
  const std::uintptr_t page = page_size();
  std::uintptr_t top = 0, below = 0;
  if (mapping_of(start, top, below)) {
    const std::uintptr_t gap = guard_gap(page);
    b.low = below + gap < top ? below + gap : top;
  } else {
    // The executable's name is the highest text exec() wrote, just under the mapping's end.
    const auto name = static_cast<std::uintptr_t>(getauxval(AT_EXECFN));
    if (name > start && name - start < kMostArguments)
      top = round_up(name + std::strlen(reinterpret_cast<const char*>(name)) + 1, page);
    else
      top = round_up(start, page) + kMostArguments;
    b.low = top > kDefaultReach ? top - kDefaultReach : 0;
  }
  b.high = top;
  b.main = true;
  b.limit = stack_limit();
  b.limit_floor = main_floor(b, b.limit);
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
      // glibc reads the first thread's bounds from the maps without the kernel's guard gap and
      // with the limit of the moment: that thread's are read here.
      if (!(start && low <= start && start < low + size && read_main(b))) {
        b.low = low;
        b.high = low + size;
        b.floor = floor_over(b.low, b.high);
      }
      return;
    }
  }
  // No bounds from the thread library: the process's first thread, whose stack read_main finds
  // in the map file (a thread the process made has its bounds from the library, also the one a
  // fork() from a thread left).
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
      b.limit_floor = main_floor(b, limit);
    }
    b.floor = std::max(b.limit_floor, sp > b.low + kRecheck ? sp - kRecheck : b.low);
    return sp < b.limit_floor;
  }
  return sp < b.floor;
}

bool check(const char* where) noexcept {
  if (!exhausted()) return true;
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  return false;
}

}  // namespace tarvik::bind::stack

namespace tarvik::bind {

namespace {

constexpr int kShownNesting = 64;
constexpr std::size_t kShownParts = 4096;

// Values whose repr shows no other object.
bool flat(PyObject* x) noexcept {
  return x == Py_None || PyLong_Check(x) || PyFloat_Check(x) || PyUnicode_Check(x) || PyBytes_Check(x) ||
         PyByteArray_Check(x) || PyComplex_Check(x) || PyType_Check(x);
}

}  // namespace

PyObject* deque_type() {
  static PyObject* type = [] {
    PyObject* m = PyImport_ImportModule("collections");
    PyObject* t = m ? PyObject_GetAttrString(m, "deque") : nullptr;
    Py_XDECREF(m);
    PyErr_Clear();
    return t;  // kept for the process
  }();
  return type;
}

Nesting nesting_of(PyObject* o) {
  PyObject* deque_type = tarvik::bind::deque_type();
  std::vector<std::pair<PyObject*, int>> todo{{o, 0}};
  std::size_t parts = 0;
  while (!todo.empty()) {
    auto [x, level] = todo.back();
    todo.pop_back();
    if (level > kShownNesting) return Nesting::Deeper;
    if (++parts > kShownParts) return Nesting::TooManyParts;
    if (PyList_Check(x) || PyTuple_Check(x)) {
      const bool list = PyList_Check(x);
      const Py_ssize_t n = list ? PyList_GET_SIZE(x) : PyTuple_GET_SIZE(x);
      for (Py_ssize_t i = 0; i < n && todo.size() < kShownParts; ++i)
        todo.emplace_back(list ? PyList_GET_ITEM(x, i) : PyTuple_GET_ITEM(x, i), level + 1);
    } else if (PyDict_Check(x)) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (todo.size() < kShownParts && PyDict_Next(x, &pos, &key, &value)) {
        todo.emplace_back(key, level + 1);
        todo.emplace_back(value, level + 1);
      }
    } else if (PyAnySet_Check(x) ||
               (deque_type && PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(deque_type)))) {
      PyObject* it = PyObject_GetIter(x);
      if (!it) {
        PyErr_Clear();
        return Nesting::TooManyParts;
      }
      while (PyObject* item = PyIter_Next(it)) {
        todo.emplace_back(item, level + 1);  // held by its container while the look lasts
        Py_DECREF(item);
        if (todo.size() >= kShownParts) break;
      }
      Py_DECREF(it);
      PyErr_Clear();
    } else if (!flat(x)) {
      // Another object's repr may show its attributes (a namespace, a dataclass): those of its
      // instance dict and of its slots, read as they are held.
      if (PyObject* dict = PyObject_GenericGetDict(x, nullptr)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        if (PyDict_Check(dict))
          while (todo.size() < kShownParts && PyDict_Next(dict, &pos, &key, &value)) todo.emplace_back(value, level + 1);
        Py_DECREF(dict);  // held by x while the look lasts
      } else {
        PyErr_Clear();  // no instance dict
      }
      for (PyTypeObject* t = Py_TYPE(x); t && todo.size() < kShownParts; t = t->tp_base)
        for (const PyMemberDef* m = t->tp_members; m && m->name && todo.size() < kShownParts; ++m) {
          if (m->type != T_OBJECT_EX && m->type != T_OBJECT) continue;
          PyObject* item = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(x) + m->offset);
          if (item) todo.emplace_back(item, level + 1);  // held by the object while the look lasts
        }
    }
  }
  return Nesting::Shown;
}

}  // namespace tarvik::bind
