// The live objects of one kind that must be ended before the interpreter exits (threads they
// own joined, servers stopped). An object adds itself when built and removes itself when
// destroyed; the module registers the ending once with atexit.
//
//   static bind::ExitRegistry<Server> g_servers;
//   Server() { g_servers.add(this); }   ~Server() { g_servers.remove(this); ... }
//   g_servers.end_at_exit([](Server* s) { s->shut_down(); });   // at module init
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "tarvik/core/fork_epoch.hpp"

namespace tarvik::bind {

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
  // At interpreter exit (GIL held), calls end(object) for every live object, then after().
  void end_at_exit(void (*end)(T*), void (*after)() = nullptr) {
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([this, end, after] {
      for (T* object : snapshot())
        if (contains(object)) end(object);
      if (after) after();
    }));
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
