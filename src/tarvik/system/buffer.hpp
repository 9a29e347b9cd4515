// The byte queue between the threads that receive bytes from the drone and the thread that
// cuts them into frames. A reader peeks at the front (get_data_try), decodes, and then
// removes what it peeked (get_data_confirm). In blocking mode a take or a peek that finds too
// few bytes waits for more, each single wait limited by the time-out.
//
// To stop a reader that waits inside a peek: set_timeout(0), then wake_up().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tarvik/core/timeout.hpp"

namespace tarvik::system {

class Buffer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends the bytes; in blocking mode wakes the waiting reader (even for no bytes).
  void set_data(std::span<const std::uint8_t> data);
  // Take: the first `size` bytes, removed; nullopt when too few arrive in time.
  std::optional<Bytes> get_data(std::size_t size);
  // Peek: a copy of the first `size` bytes, left in place; a successful peek makes `size`
  // the count that the next confirm removes. nullopt when too few arrive in time.
  std::optional<Bytes> get_data_try(std::size_t size);
  // Removes what the last successful peek returned (or everything, if less is held).
  void get_data_confirm();
  // Wakes the waiting reader, which waits again unless the time-out is now 0.
  void wake_up();
  // Removes every byte and forgets the last peek.
  void clean_buf();

  // The frame reader's peek: waits as get_data_try does until `min` bytes are held (each
  // single wait also ends at `until`, when given), then copies min(held, max) bytes from the
  // head into `out`, reusing its storage, and returns their number; nullopt when too few
  // arrived in time. Leaves the bytes, and the count the next confirm removes, as they were.
  std::optional<std::size_t> peek_into(std::size_t min, std::size_t max, Bytes& out,
                                       std::optional<WaitClock::time_point> until = std::nullopt);
  // Removes `n` bytes from the head (all of them when fewer are held): the consumer's
  // confirm of bytes it peeked with peek_into.
  void discard(std::size_t n);

  void set_blocking(bool blocking) noexcept { blocking_.store(blocking); }
  bool blocking() const noexcept { return blocking_.load(); }
  // The longest single wait; nullopt for no limit. A NaN or negative time-out is ignored.
  void set_timeout(Seconds seconds) noexcept;
  Seconds timeout() const noexcept;

  std::size_t size() const;
  // The count that the next confirm removes.
  std::size_t peek_count() const;

 private:
  std::optional<Bytes> read(std::size_t size, bool remove);
  // Waits until `size` bytes are held; false at a time-out. Called with the lock held.
  bool wait_for(std::unique_lock<std::mutex>& lock, std::size_t size, std::optional<WaitClock::time_point> until);
  std::size_t held() const noexcept { return buf_.size() - head_; }
  void drop_front(std::size_t n) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  Bytes buf_;              // bytes before head_ are already taken
  std::size_t head_ = 0;
  std::size_t try_data_ = 0;
  std::atomic<bool> blocking_{true};
  std::atomic<double> timeout_{-1.0};  // negative: no limit
};

}  // namespace tarvik::system
