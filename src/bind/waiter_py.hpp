// A system::Waiter for C++ operations called from Python with the GIL released: each of their
// blocking waits runs through bind::wait_interruptibly, which takes the GIL back only to look
// for Ctrl-C between slices (KeyboardInterrupt then leaves the operation as an exception).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "bind/gil.hpp"
#include "bind/interruptible.hpp"
#include "tarvik/system/net/wakeable_fd.hpp"

namespace tarvik::bind {

inline system::Waiter python_waiter() {
  return [](const system::SliceWait& slice) {
    GilAcquire gil;
    wait_interruptibly(std::nullopt, slice);
  };
}

}  // namespace tarvik::bind
