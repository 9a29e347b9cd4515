// What the library runs at the program's end, and at a multiprocessing child's end: the steps of
// one table (tarvik/core/exit_steps.hpp; its page docs/dev/ending.md), set here. No other exit
// registration exists in src/ (scripts/check_one_source.sh).
//
//   bind::at_exit(exit_steps::Step::serial_provider, [] { ... });   // at module init
//
// The live objects of one kind that must be ended before the interpreter exits (threads they
// own joined, servers stopped): an object adds itself when built and removes itself when
// destroyed; its step ends those still alive.
//
//   static bind::ExitRegistry<Server> g_servers;
//   Server() { g_servers.add(this); }   ~Server() { g_servers.remove(this); ... }
//   g_servers.end_at_exit(exit_steps::Step::web_servers, [](Server* s) { s->shut_down(); });
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "tarvik/core/exit_steps.hpp"
#include "tarvik/core/fork_epoch.hpp"

namespace tarvik::bind {

// Sets what `step` runs. In a phase that runs Python (the interpreter's exit, a child's), an
// error it raises is reported as unraisable, naming the step, and the next step runs.
void at_exit(exit_steps::Step step, std::function<void()> run);

// At tarvik's import (GIL held), once: the library's exit hook (its steps run at this point
// among the program's exit hooks) and its steps after the interpreter has finalized.
void install_exit_steps();

// Whether the steps after the interpreter's end will run (the interpreter took them).
bool steps_after_interpreter() noexcept;

// Whether this process is a multiprocessing child (multiprocessing already imported).
bool in_multiprocessing_child();

// In a multiprocessing child only, a no-op elsewhere (GIL held): arms a child's phase
// (child_finalizers, child_after_threads) once per process.
void arm_child_phase(exit_steps::Phase phase);

template <class T>
class ExitRegistry {
 public:
  void add(T* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_[object] = process_epoch();
  }
  void remove(T* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(object);
  }
  // The live objects made in this process (a forked child's exit leaves the parent's alone).
  std::vector<T*> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<T*> out;
    for (const auto& [object, epoch] : live_)
      if (!forked_since(epoch)) out.push_back(object);
    return out;
  }
  // `step` (GIL held) calls end(object) for every live object, then after().
  void end_at_exit(exit_steps::Step step, void (*end)(T*), void (*after)() = nullptr) {
    at_exit(step, [this, end, after] {
      for (T* object : snapshot())
        if (contains(object)) end(object);
      if (after) after();
    });
  }

 private:
  bool contains(T* object) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.count(object) > 0;
  }

  mutable std::mutex mutex_;
  std::map<T*, std::uint64_t> live_;  // each with process_epoch() when added
};

}  // namespace tarvik::bind
