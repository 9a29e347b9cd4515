#include "tarvik/system/wakeable_fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tarvik/core/errors.hpp"

namespace tarvik::system {

namespace {

// The longest single poll when a check must run between slices.
constexpr auto kSlice = std::chrono::milliseconds(100);

void signal_event(int efd) noexcept {
  std::uint64_t one = 1;
  ssize_t r;
  do r = ::write(efd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

void drain_event(int efd) noexcept {
  std::uint64_t n;
  ssize_t r;
  do r = ::read(efd, &n, sizeof n);
  while (r < 0 && errno == EINTR);
}

}  // namespace

WakeableFd::WakeableFd(int fd) : fd_(fd) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  close_fd_ = wake_fd_ < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_fd_ < 0) {
    int err = errno;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(fd_);
    throw OSError(err);
  }
}

WakeableFd::~WakeableFd() {
  ::close(fd_);
  ::close(wake_fd_);
  ::close(close_fd_);
}

void WakeableFd::wake() noexcept { signal_event(wake_fd_); }

void WakeableFd::close() noexcept {
  if (!closed_.exchange(true)) signal_event(close_fd_);
}

WakeableFd::Wait WakeableFd::wait(short events, std::optional<Clock::time_point> deadline, bool wakeable,
                                  const WaitCheck& check) {
  for (;;) {
    if (closed_.load()) return Wait::Closed;
    int timeout_ms = -1;
    auto now = Clock::now();
    if (deadline) {
      if (now >= *deadline) return Wait::Timeout;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (check) timeout_ms = timeout_ms < 0 ? static_cast<int>(kSlice.count()) : std::min(timeout_ms, static_cast<int>(kSlice.count()));
    pollfd fds[3] = {{fd_, events, 0}, {close_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, wakeable ? 3 : 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) {
        if (check) check();
        continue;
      }
      throw OSError(errno);
    }
    if (fds[1].revents) return Wait::Closed;
    if (wakeable && fds[2].revents) {
      drain_event(wake_fd_);
      return Wait::Woken;
    }
    if (fds[0].revents) return Wait::Ready;
    if (check) check();
  }
}

}  // namespace tarvik::system
