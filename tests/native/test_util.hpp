// Small helpers shared by the native tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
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

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string prefix = "tarvik_test_") {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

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
