#include "tarvik/system/controllers/buffer.hpp"

#include <algorithm>

namespace tarvik::system {

namespace {
// Taken bytes are dropped from the storage in bulk, once they are many and most of it.
constexpr std::size_t kCompactAfter = 4096;
}  // namespace

void Buffer::set_data(std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  buf_.insert(buf_.end(), data.begin(), data.end());
  if (blocking_.load()) {
    ++wakes_;
    cond_.notify_one();
  }
}

std::optional<Buffer::Bytes> Buffer::get_data(std::size_t size) { return read(size, true); }

std::optional<Buffer::Bytes> Buffer::get_data_try(std::size_t size) { return read(size, false); }

std::optional<Buffer::Bytes> Buffer::read(std::size_t size, bool remove) {
  Read r(size, remove);
  read_until(r, std::nullopt);
  return std::move(r.result);
}

std::optional<Buffer::Bytes> Buffer::take_front(std::size_t size, bool remove) {
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  Bytes out(first, first + static_cast<std::ptrdiff_t>(size));
  if (remove) drop_front(size);
  else try_data_ = size;
  return out;
}

bool Buffer::read_until(Read& r, std::optional<WaitClock::time_point> until) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The count and the mode are tested when the read begins and after each notification;
    // a slice end alone is no wake-up.
    if (!r.begun || r.wakes != wakes_) {
      if (held() >= r.size) {
        r.result = take_front(r.size, r.remove);
        return true;
      }
      if (!blocking_.load()) {
        r.result.reset();
        return true;
      }
      // Each notification starts the whole current time-out anew: it bounds the silence
      // between two notifications, not the whole call.
      r.begun = true;
      r.wakes = wakes_;
      r.deadline = deadline_after(timeout());
    }
    std::optional<WaitClock::time_point> end = r.deadline;
    if (until && (!end || *until < *end)) end = until;
    if (!end) {
      cond_.wait(lock);
      continue;
    }
    if (cond_.wait_until(lock, *end) == std::cv_status::no_timeout || r.wakes != wakes_) continue;
    if (!r.deadline || WaitClock::now() < *r.deadline) return false;  // only the slice is over
    if (held() >= r.size) r.result = take_front(r.size, r.remove);
    else r.result.reset();
    return true;
  }
}

bool Buffer::wait_held(std::unique_lock<std::mutex>& lock, Need need, std::optional<WaitClock::time_point> until) {
  // The count the reader waits for; an emptied buffer also forgets what it waited for.
  auto wanted = [&] { return cleans_.load(std::memory_order_relaxed) == need.cleans ? need.bytes : need.after_clean; };
  std::size_t size = wanted();
  if (held() >= size) return true;  // the usual case: no clock read
  std::uint64_t wakes = wakes_;
  std::optional<WaitClock::time_point> deadline = deadline_after(timeout());
  for (;;) {
    size = wanted();
    if (held() >= size) return true;
    if (!blocking_.load()) return false;
    // Each notification starts the whole current time-out anew (a stop, which sets it to 0
    // before it wakes the reader, ends the wait so).
    if (wakes != wakes_) {
      wakes = wakes_;
      deadline = deadline_after(timeout());
    }
    std::optional<WaitClock::time_point> end = deadline;
    if (until && (!end || *until < *end)) end = until;
    if (!end) {
      cond_.wait(lock);
    } else if (WaitClock::now() >= *end) {
      return false;  // over already: no wait (a look that only polls costs no system call)
    } else if (cond_.wait_until(lock, *end) == std::cv_status::timeout && wakes == wakes_ && held() < size) {
      return false;
    }
  }
}

void Buffer::get_data_confirm() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_front(std::min(try_data_, held()));
  try_data_ = 0;
}

void Buffer::wake_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++wakes_;
  cond_.notify_one();
}

void Buffer::clean_buf() {
  std::lock_guard<std::mutex> lock(mutex_);
  buf_.clear();
  head_ = 0;
  // A confirm after a clean must not remove bytes that arrived after it.
  try_data_ = 0;
  // A reader waiting for the rest of a frame waits for a head only from now on (it looks at
  // the count again when the next bytes wake it).
  cleans_.fetch_add(1, std::memory_order_release);
}

void Buffer::set_timeout(Seconds seconds) noexcept {
  if (!seconds) timeout_.store(-1.0);
  else if (timeout_valid(*seconds)) timeout_.store(*seconds + 0.0);  // -0.0 becomes 0.0
}

Seconds Buffer::timeout() const noexcept {
  double t = timeout_.load();
  if (t < 0) return std::nullopt;
  return t;
}

std::size_t Buffer::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held();
}

std::size_t Buffer::peek_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return try_data_;
}

void Buffer::drop_front(std::size_t n) noexcept {
  head_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= kCompactAfter && head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

}  // namespace tarvik::system
