#include "tarvik/system/net/wakeable_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/fork_epoch.hpp"

namespace tarvik::system {

namespace {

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

// The descriptors of every WakeableFd. A forked child lets go of its copies at once: a port, a
// connection or a device stays taken while any process holds it, and the parent must be able to
// bind its port again while a child lives. Each number is kept taken by a spare socket (a live
// object may still use it, and must never meet another descriptor under it).
std::mutex g_live_mutex;  // taken around fork(), so the child's list is whole
std::unordered_set<int>& live_fds() {
  static auto* fds = new std::unordered_set<int>;  // never destroyed: used up to the last fork
  return *fds;
}

void before_fork() noexcept { g_live_mutex.lock(); }
void after_fork_in_parent() noexcept { g_live_mutex.unlock(); }
void after_fork_in_child() noexcept {
  int spare = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (spare >= 0) {
    for (int fd : live_fds()) ::dup3(spare, fd, O_CLOEXEC);
    ::close(spare);
  }
  live_fds().clear();
  g_live_mutex.unlock();
}

const int g_fork_handlers = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

WakeableFd::WakeableFd(int fd) : fd_(fd), epoch_(process_epoch()) {
  (void)g_fork_handlers;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  close_fd_ = wake_fd_ < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_fd_ < 0) {
    int err = errno;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(fd_);
    throw OSError(err);
  }
  std::lock_guard<std::mutex> lock(g_live_mutex);
  live_fds().insert(fd_);
}

WakeableFd::~WakeableFd() {
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    live_fds().erase(fd_);
  }
  ::close(fd_);
  ::close(wake_fd_);
  ::close(close_fd_);
}

// In a forked child the eventfds and the socket are shared with the parent, whose waits they
// would end: only this process's copy is marked closed.
void WakeableFd::wake() noexcept {
  if (!forked_since(epoch_)) signal_event(wake_fd_);
}

void WakeableFd::close() noexcept {
  if (closed_.exchange(true)) return;
  if (forked_since(epoch_)) return;
  signal_event(close_fd_);  // first, so a wait woken by the shutdown below still reports Closed
  // A socket's peer learns of the close now, not when the last holder lets go of the descriptor
  // (a stopped link keeps its sockets for inspection). Anything else refuses this harmlessly.
  ::shutdown(fd_, SHUT_RDWR);
}

WakeableFd::Wait WakeableFd::wait(short events, std::optional<Clock::time_point> until, bool wakeable) {
  for (;;) {
    if (closed_.load()) return Wait::Closed;
    int timeout_ms = -1;
    if (until) {
      auto now = Clock::now();
      if (now >= *until) return Wait::Timeout;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd fds[3] = {{fd_, events, 0}, {close_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, wakeable ? 3 : 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno);
    }
    if (fds[1].revents) return Wait::Closed;
    if (wakeable && fds[2].revents) {
      drain_event(wake_fd_);
      return Wait::Woken;
    }
    if (fds[0].revents) return Wait::Ready;
  }
}

void wait_through(const Waiter& waiter, const SliceWait& slice) {
  if (waiter) {
    waiter(slice);
    return;
  }
  while (!slice(WakeableFd::Clock::time_point::max())) {
  }
}

WakeableFd::Wait wait_events(WakeableFd& fd, short events, std::optional<WakeableFd::Clock::time_point> deadline,
                             bool wakeable, const Waiter& waiter) {
  if (!waiter) return fd.wait(events, deadline, wakeable);
  WakeableFd::Wait result = WakeableFd::Wait::Timeout;
  wait_through(waiter, [&](WakeableFd::Clock::time_point slice_end) {
    bool last_slice = deadline && *deadline <= slice_end;
    result = fd.wait(events, last_slice ? *deadline : slice_end, wakeable);
    return result != WakeableFd::Wait::Timeout || last_slice;
  });
  return result;
}

}  // namespace tarvik::system
