// Small helpers shared by the native tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/core/diag.hpp"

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

// Captures diagnostic lines (from any thread) for the length of a test.
class LineCapture {
 public:
  LineCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    store().clear();
    tarvik::diag::set_sink(&sink);
  }
  ~LineCapture() { tarvik::diag::set_sink(nullptr); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex());
    return store();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view text, bool) {
    std::lock_guard<std::mutex> lock(mutex());
    store().emplace_back(text);
  }
};

}  // namespace test_util
