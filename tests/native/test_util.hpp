// Small helpers shared by the native tests.
#pragma once

#include <chrono>
#include <thread>

namespace test_util {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until `pred` holds, at most a few seconds.
template <class Pred>
bool eventually(Pred pred) {
  auto end = Clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_util
