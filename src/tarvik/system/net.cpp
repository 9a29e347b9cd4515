/*
 * Wraps IPv4 sockets and a self-pipe so that blocking waits can be cut short from another thread.
 * Waits turn a duration into a fixed deadline and poll the waker's pipe next to the socket, and
 * the waker wins when both are ready. A socket's mutex guards its descriptor and is held
 * throughout a send, while waiting and receiving work on a copy of the descriptor taken under that
 * lock. Most failures are thrown as NetError, but receiving and waiting report theirs through the
 * return value.
 */
#include "tarvik/system/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvik::net {

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (which may not be buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return "[Errno " + std::to_string(errnum) + "] " + text;
}

// Zero means "use the current errno", so call it straight after the failed call, before anything
// else can overwrite that value.
void throw_errno(int errnum) {
  if (errnum == 0) errnum = errno;
  throw NetError(errnum, errno_text(errnum));
}

sockaddr_in Endpoint::sockaddr() const noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

Endpoint Endpoint::from(const sockaddr_in& sa) noexcept { return Endpoint{sa.sin_addr, ntohs(sa.sin_port)}; }

std::string Endpoint::host() const {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

// A dotted address is parsed directly and needs no lookup. Otherwise the first result is used, and
// a failure fills `error` if one was given.
std::optional<in_addr> resolve_ipv4(const std::string& host, std::string* error) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (error) *error = "[Errno " + std::to_string(rc) + "] " + gai_strerror(rc);
    return std::nullopt;
  }
  // The cast relies on the AF_INET hint above. The address is copied out before the list that
  // holds it is freed.
  a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return a;
}

// --- Waker ---------------------------------------------------------------------------------------

Waker::Waker() {
  int fds[2];
  // Non-blocking, so that a write to a full pipe fails at once and cannot stall wake().
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno();
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

Waker::~Waker() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void Waker::wake() noexcept {
  // The byte is never read: the pipe stays readable, so every later wait ends too.
  const char b = 1;
  // Keeps repeated calls from filling the pipe. Two threads may both pass this check, which just
  // leaves two bytes in it.
  if (woken()) return;
  ssize_t n = ::write(write_fd_, &b, 1);
  (void)n;  // a full pipe is woken already
}

bool Waker::woken() const noexcept {
  pollfd p{read_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

// Milliseconds for poll(): -1 without a limit, rounded up so a wait never ends early.
int poll_ms(std::optional<WaitClock::time_point> until) {
  if (!until) return -1;
  auto left = *until - WaitClock::now();
  if (left <= WaitClock::duration::zero()) return 0;
  // With 0.2 ms left this gives 1; rounding down would give 0 and make the callers' loops spin
  // until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// Polls `fd` for `events` and the waker until `until`.
Ready wait_fd(int fd, short events, std::optional<WaitClock::time_point> until, const Waker& waker) {
  for (;;) {
    pollfd p[2] = {{waker.fd(), POLLIN, 0}, {fd, events, 0}};
    int rc = ::poll(p, fd >= 0 ? 2 : 1, poll_ms(until));
    if (rc < 0) {
      // The timeout is worked out again from the fixed deadline, so signals don't lengthen the
      // wait.
      if (errno == EINTR) continue;
      return Ready::error;
    }
    if (p[0].revents) return Ready::woken;
    if (rc == 0) {
      // poll_ms caps at the largest int, about 24.8 days, so poll can time out before a more
      // distant deadline.
      if (until && WaitClock::now() < *until) continue;
      return Ready::timed_out;
    }
    return Ready::readable;  // readable, or an error or hang-up that the next call reports
  }
}

}  // namespace

bool Waker::sleep_until(WaitClock::time_point until) const { return wait_fd(-1, 0, until, *this) == Ready::woken; }

bool Waker::sleep_for(double seconds) const { return sleep_until(*deadline_after(seconds)); }

// --- Socket --------------------------------------------------------------------------------------

Socket::Socket(Socket&& o) noexcept {
  std::lock_guard<std::mutex> lock(o.mutex_);
  fd_ = o.fd_;
  o.fd_ = -1;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Must come before the lock below: close() takes mutex_ itself, and locking it twice in one
    // thread would deadlock.
    close();
    // Takes both mutexes without deadlock even if another thread moves the opposite way.
    std::scoped_lock lock(mutex_, o.mutex_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket Socket::udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno();
  return Socket(fd);
}

Socket Socket::tcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno();
  return Socket(fd);
}

bool Socket::open() const { return fd() >= 0; }

int Socket::fd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_;
}

// Waits for a send in progress, since both hold the mutex. The -1 left behind makes a second call
// do nothing.
void Socket::close() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

void Socket::set_option(int level, int name, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) throw_errno();
}

void Socket::bind(const Endpoint& local) {
  sockaddr_in sa = local.sockaddr();
  std::lock_guard<std::mutex> lock(mutex_);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw_errno();
}

Endpoint Socket::local() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  std::lock_guard<std::mutex> lock(mutex_);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw_errno();
  return Endpoint::from(sa);
}

// Loops because send may take just part: of 10 bytes, 6 may go first and 4 next. When it throws,
// some of the data may already have been sent.
void Socket::send_all(std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);  // one frame at a time, never two interleaved
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket this means that the send timeout set by connect_tcp ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw NetError(0, "timed out");
      throw_errno();
    }
    done += static_cast<std::size_t>(n);
  }
}

// A datagram goes out whole or not at all, so there is no remainder to resend.
void Socket::send_to(std::span<const std::uint8_t> data, const Endpoint& to) {
  sockaddr_in sa = to.sockaddr();
  std::lock_guard<std::mutex> lock(mutex_);
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return;
    if (errno != EINTR) throw_errno();
  }
}

// Doesn't block: with nothing queued it returns -1 and leaves EAGAIN in errno. On a stream, 0
// means the peer has finished sending, provided `data` isn't empty.
long Socket::recv(std::span<std::uint8_t> data, Endpoint* from) noexcept {
  const int fd = this->fd();
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = from ? ::recvfrom(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len)
                     : ::recv(fd, data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 && from) *from = Endpoint::from(sa);
    return static_cast<long>(n);
  }
}

Ready wait_readable(const Socket& s, Seconds seconds, const Waker& waker) {
  return wait_fd(s.fd(), POLLIN, deadline_after(seconds), waker);
}

namespace {

timeval to_timeval(double seconds) {
  timeval tv{};
  // Written as a negation so that NaN lands here too.
  if (!(seconds > 0)) return tv;  // 0: no limit
  if (seconds > 1e6) seconds = 1e6;
  tv.tv_sec = static_cast<time_t>(seconds);
  // 2.5 becomes 2 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  // A positive limit under a microsecond would otherwise truncate to zero and mean no limit.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

}  // namespace

Socket connect_tcp(const Endpoint& peer, double timeout_s, const Waker& waker, double send_timeout_s) {
  Socket s = Socket::tcp();
  const int fd = s.fd();
  // The original flags are kept for restoring later; non-blocking mode lets the connect be waited
  // for with poll.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno();
  sockaddr_in sa = peer.sockaddr();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) throw_errno();
    const auto until = deadline_after(timeout_s);
    for (;;) {
      pollfd p[2] = {{waker.fd(), POLLIN, 0}, {fd, POLLOUT, 0}};
      int rc = ::poll(p, 2, poll_ms(until));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw_errno();
      if (p[0].revents) throw NetError(EINTR, "interrupted");
      if (rc == 0) {
        if (until && WaitClock::now() < *until) continue;
        throw NetError(0, "timed out");
      }
      break;
    }
    // Poll returning shows that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_errno();
    if (err != 0) throw_errno(err);
  }
  // Back to blocking mode, without which the send timeout below would have no effect.
  if (fcntl(fd, F_SETFL, flags) != 0) throw_errno();
  timeval tv = to_timeval(send_timeout_s);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw_errno();
  return s;
}

}  // namespace tarvik::net
