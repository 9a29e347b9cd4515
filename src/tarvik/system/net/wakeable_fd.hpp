// An open file descriptor (socket or serial port) whose blocking waits another thread can cut
// short. Held by shared_ptr: an operation in flight keeps its own reference, so the descriptor
// is released only after the last operation on it has returned, and its number can never be
// reused under a read or write. close() wakes every wait at once; wake() kicks the one reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>

namespace tarvik::system {

// One slice of a long wait: waits at most until `slice_end`; true once the wait is over.
using SliceWait = std::function<bool(std::chrono::steady_clock::time_point slice_end)>;
// Drives a wait made of slices to its end. A call from Python passes one that runs the slices
// through bind::wait_interruptibly (GIL released, Ctrl-C between slices, which throws); an
// empty Waiter runs the wait in one go.
using Waiter = std::function<void(const SliceWait&)>;
void wait_through(const Waiter& waiter, const SliceWait& slice);

class WakeableFd {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Ready, Timeout, Woken, Closed };

  // Takes ownership of `fd`; throws tarvik::OSError when the wake-up descriptors cannot be made
  // (and closes `fd` then).
  explicit WakeableFd(int fd);
  ~WakeableFd();
  WakeableFd(const WakeableFd&) = delete;
  WakeableFd& operator=(const WakeableFd&) = delete;

  int fd() const noexcept { return fd_; }

  // Waits until `events` (POLLIN, POLLOUT) are ready on the descriptor, `until` passes
  // (nullopt: no limit), close() is called, or, for a `wakeable` wait, wake() is called.
  // POLLERR/POLLHUP count as ready: the following read or write reports them.
  Wait wait(short events, std::optional<Clock::time_point> until, bool wakeable);

  // Makes the current wakeable wait (or the next one) return Woken.
  void wake() noexcept;
  // Every wait returns Closed from now on. The descriptor itself is closed by the destructor.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

 private:
  int fd_;
  int wake_fd_ = -1;   // eventfd, drained by the woken reader
  int close_fd_ = -1;  // eventfd, set once by close() and never drained
  std::atomic<bool> closed_{false};
  std::uint64_t epoch_;  // process_epoch() when made: in a forked child the events are the parent's
};

// The same wait driven by `waiter`: Timeout only once `deadline` (nullopt: none) has passed.
WakeableFd::Wait wait_events(WakeableFd& fd, short events, std::optional<WakeableFd::Clock::time_point> deadline,
                             bool wakeable, const Waiter& waiter);

}  // namespace tarvik::system
