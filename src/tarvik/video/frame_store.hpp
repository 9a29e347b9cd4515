// What a threaded receiver keeps for its readers, for any frame type T (the binding's Python
// objects): the newest frames up to a capacity, the latest one and a count, and the frame
// callbacks. No T is released under a lock (a Python frame's finaliser may run code).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvik::video {

template <class T>
class FrameStore {
 public:
  explicit FrameStore(std::size_t capacity) : capacity_(capacity) {}

  // Keeps `frame` as the latest (and in the buffer, when it has room for any).
  void store(T frame) {
    T dropped{}, previous{};  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ > 0) {
      if (buffer_.size() == capacity_) {
        dropped = std::move(buffer_.front());
        buffer_.pop_front();
      }
      buffer_.push_back(frame);
    }
    previous = std::move(latest_);
    latest_ = std::move(frame);
    ++stored_;
  }
  // The buffered frames, oldest first.
  std::vector<T> buffered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {buffer_.begin(), buffer_.end()};
  }
  // The frames stored so far (never reset) and the latest (empty before the first), together.
  std::pair<long long, T> latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {stored_, latest_};
  }

 private:
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  T latest_{};
  long long stored_ = 0;
};

// The callbacks, in the order they were added; read as a snapshot (calls run outside the lock).
template <class T>
class CallbackList {
 public:
  void add(T callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(callback));
  }
  std::vector<T> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Removes the first entry that `same` picks; true when one was removed.
  template <class Same>
  bool remove(Same same) {
    T gone{};  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (same(*it)) {
        gone = std::move(*it);
        items_.erase(it);
        return true;
      }
    }
    return false;
  }
  void clear() {
    std::vector<T> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(items_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace tarvik::video
