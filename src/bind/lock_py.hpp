// Taking a C++ lock from a thread that holds the GIL. The GIL is released only while the lock
// is contended, so a thread that holds the lock and waits for the GIL can go on: a lock that
// Python callers share is never awaited with the GIL held.
//
//   auto lock = bind::lock_releasing_gil(mutex_);   // GIL held before and after
#pragma once

#include <mutex>

#include "bind/gil.hpp"

namespace tarvik::bind {

template <class Mutex>
std::unique_lock<Mutex> lock_releasing_gil(Mutex& m) {
  std::unique_lock<Mutex> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) {
    GilRelease nogil;
    lock.lock();
    nogil.take_back([&] { lock.unlock(); });  // a thread parked at exit holds no lock
  }
  return lock;
}

}  // namespace tarvik::bind
