// A display thread fed through a one-item slot (latest wins): each item put replaces the one not
// yet taken, and the thread hands the items it takes to `show` until a stop is asked or `show`
// returns false. T is empty when default-made and tests true when it holds an item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "tarvik/core/thread.hpp"
#include "tarvik/core/timeout.hpp"

namespace tarvik::video {

template <class T>
class LatestWorker {
 public:
  // show(item) on the thread; the item is the handler's to release. False ends the loop.
  using Show = std::function<bool(T&)>;
  LatestWorker(std::string name, Show show) : name_(std::move(name)), show_(std::move(show)) {}
  ~LatestWorker() { end(); }
  LatestWorker(const LatestWorker&) = delete;
  LatestWorker& operator=(const LatestWorker&) = delete;

  // A loop runs (from start() until it returns).
  bool active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  // Waits until no loop runs; false at `until`.
  bool wait_ended(WaitClock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_until(lock, until, [&] { return !active_; });
  }
  // Joins the ended thread, then starts a new loop (none may be active).
  void start() {
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = false;
      active_ = true;
    }
    thread_.start(name_, [this] { loop(); });
  }
  // Puts `item` in the slot; `item` then holds what it replaced (released by the caller).
  void put(T& item) {
    {
      std::lock_guard<std::mutex> lock(slot_mutex_);
      std::swap(slot_, item);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
    }
    wake_.notify_all();
  }
  bool pending() const {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    return static_cast<bool>(slot_);
  }
  // Asks the loop to end; it does not wait.
  void ask_stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      ready_ = true;
    }
    wake_.notify_all();
  }
  // ask_stop(), then joins the thread.
  void end() {
    ask_stop();
    thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) break;
        if (!wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ready_; })) continue;
        ready_ = false;
      }
      T item{};
      {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        std::swap(item, slot_);
      }
      if (item && !show_(item)) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = false;
    }
    wake_.notify_all();
  }

  const std::string name_;
  const Show show_;
  mutable std::mutex slot_mutex_;
  T slot_{};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
  bool stop_ = false;
  bool active_ = false;
  OwnedThread thread_;  // last: joined before the members it uses go away
};

}  // namespace tarvik::video
