#include "tarvik/system/buffer.hpp"

#include <algorithm>

namespace tarvik::system {

namespace {
// Taken bytes are dropped from the storage in bulk, once they are many and most of it.
constexpr std::size_t kCompactAfter = 4096;
}  // namespace

void Buffer::set_data(std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  buf_.insert(buf_.end(), data.begin(), data.end());
  if (blocking_.load()) cond_.notify_one();
}

std::optional<Buffer::Bytes> Buffer::get_data(std::size_t size) { return read(size, true); }

std::optional<Buffer::Bytes> Buffer::get_data_try(std::size_t size) { return read(size, false); }

std::optional<Buffer::Bytes> Buffer::read(std::size_t size, bool remove) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wait_for(lock, size, std::nullopt)) return std::nullopt;
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  Bytes out(first, first + static_cast<std::ptrdiff_t>(size));
  if (remove) drop_front(size);
  else try_data_ = size;
  return out;
}

bool Buffer::wait_for(std::unique_lock<std::mutex>& lock, std::size_t size, std::optional<WaitClock::time_point> until) {
  for (;;) {
    if (held() >= size) return true;
    if (!blocking_.load()) return false;
    // Every wait gets the whole current time-out: it bounds the silence between two
    // notifications, not the whole call. The time-out is read under the lock, so a stop
    // (set_timeout(0), then wake_up()) either finds this thread waiting or is seen here.
    auto deadline = deadline_after(timeout());
    if (until && (!deadline || *until < *deadline)) deadline = until;
    if (!deadline) {
      cond_.wait(lock);
    } else if (cond_.wait_until(lock, *deadline) == std::cv_status::timeout && held() < size) {
      return false;
    }
  }
}

std::optional<std::size_t> Buffer::peek_into(std::size_t min, std::size_t max, Bytes& out,
                                              std::optional<WaitClock::time_point> until) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wait_for(lock, min, until)) return std::nullopt;
  const std::size_t n = std::min(held(), std::max(min, max));
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  out.assign(first, first + static_cast<std::ptrdiff_t>(n));
  return n;
}

void Buffer::discard(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_front(std::min(n, held()));
}

void Buffer::get_data_confirm() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_front(std::min(try_data_, held()));
  try_data_ = 0;
}

void Buffer::wake_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_one();
}

void Buffer::clean_buf() {
  std::lock_guard<std::mutex> lock(mutex_);
  buf_.clear();
  head_ = 0;
  // A confirm after a clean must not remove bytes that arrived after it.
  try_data_ = 0;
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
