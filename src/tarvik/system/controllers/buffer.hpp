// The byte queue between the threads that receive bytes from the drone and the thread that
// cuts them into frames. A reader peeks at the front (get_data_try), decodes, and then
// removes what it peeked (get_data_confirm). In blocking mode a take or a peek that finds too
// few bytes waits for more, each single wait limited by the time-out.
//
// To stop a reader that waits inside a peek: set_timeout(0), then wake_up().
//
// A reader that must look elsewhere now and then (the Python binding checks for Ctrl-C)
// waits in slices: it keeps a Read and calls read_until(read, slice_end) until that returns
// true. Between slices it holds nothing, so leaving early takes no byte.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarvik/core/timeout.hpp"

namespace tarvik::system {

class Buffer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One take (remove) or peek that may wait in slices.
  struct Read {
    Read(std::size_t n, bool take) : size(n), remove(take) {}
    std::size_t size;
    bool remove;
    std::optional<Bytes> result;  // once the read is over: the bytes, or nullopt at the time-out

   private:
    friend class Buffer;
    bool begun = false;
    std::uint64_t wakes = 0;  // the buffer's wake count when the current wait began
    std::optional<WaitClock::time_point> deadline;
  };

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
  // Goes on with `read`, waiting at most until `until` (nullopt: until the read is over).
  // Returns true when the read is over (read.result holds its outcome), false when `until`
  // came first.
  bool read_until(Read& read, std::optional<WaitClock::time_point> until);
  // Removes what the last successful peek returned (or everything, if less is held).
  void get_data_confirm();
  // The frame reader's look at the head, without copying: waits as get_data_try does until
  // `min` bytes are held (a wait also ends at `until`, when given), then calls `use(view)`
  // with every byte held, under the buffer's lock, and removes from the head as many bytes as
  // `use` returns. Returns that number, or nullopt when too few bytes arrived in time. `use`
  // must be short and must not call the buffer; the view dies with the call. An exception
  // from `use` removes nothing. The count the next confirm removes is left alone.
  template <class Use>
  std::optional<std::size_t> consume_with(std::size_t min, Use&& use,
                                          std::optional<WaitClock::time_point> until = std::nullopt) {
    return consume_with(Need{min, min, cleans()}, std::forward<Use>(use), until);
  }
  // What a reader waits for: `bytes` while the buffer has not been emptied since `cleans` (what
  // cleans() gave when the need was set), and only `after_clean` once it has.
  struct Need {
    std::size_t bytes;
    std::size_t after_clean;
    std::uint64_t cleans;
  };
  template <class Use>
  std::optional<std::size_t> consume_with(Need need, Use&& use, std::optional<WaitClock::time_point> until = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wait_held(lock, need, until)) return std::nullopt;
    const std::size_t n = std::forward<Use>(use)(std::span<const std::uint8_t>(buf_.data() + head_, held()));
    drop_front(std::min(n, held()));
    return n;
  }
  // Wakes the waiting reader, which waits again unless the time-out is now 0.
  void wake_up();
  // Removes every byte and forgets the last peek; a reader waiting in consume_with waits for
  // its Need's `after_clean` only from then on.
  void clean_buf();
  // How often the buffer has been emptied.
  std::uint64_t cleans() const noexcept { return cleans_.load(std::memory_order_acquire); }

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
  std::optional<Bytes> take_front(std::size_t size, bool remove);
  // Waits (lock held) until `size` bytes are held: false when the time-out, counted from the
  // last notification, or `until` came first, or the buffer does not block.
  bool wait_held(std::unique_lock<std::mutex>& lock, Need need, std::optional<WaitClock::time_point> until);
  std::size_t held() const noexcept { return buf_.size() - head_; }
  void drop_front(std::size_t n) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  Bytes buf_;              // bytes before head_ are already taken
  std::size_t head_ = 0;
  std::size_t try_data_ = 0;
  std::uint64_t wakes_ = 0;  // notifications so far: each one starts the waiting reader's time-out anew
  std::atomic<std::uint64_t> cleans_{0};  // written under mutex_
  std::atomic<bool> blocking_{true};
  std::atomic<double> timeout_{-1.0};  // negative: no limit
};

}  // namespace tarvik::system
