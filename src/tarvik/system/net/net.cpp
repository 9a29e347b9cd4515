/*
 * Runs socket calls on non-blocking descriptors and waits through WakeableFd when the kernel
 * reports that a connect or send would block. An operation first takes its own shared reference to
 * the descriptor, so close() can swap the pointer out while the operation finishes on what it
 * holds. Sends and connects throw on failure, while recv reports through errno and leaves waiting
 * to wait_readable. Stream sends share one mutex; datagrams and receives take none.
 */
#include "tarvik/system/net/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "tarvik/core/errors.hpp"

namespace tarvik::system::net {

// The port is kept in host order and swapped here; addr is already in network order. Port 8080
// (0x1F90) goes out as bytes 1F 90.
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

namespace {

int new_socket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw OSError(errno);
  return fd;
}

// Waits for room to write: TimeoutError after `seconds`, EBADF once closed.
void wait_writable(WakeableFd& fd, double seconds) {
  // Zero or negative seconds set no deadline. Woken returns like Ready because the senders' loops
  // simply try again.
  switch (fd.wait(POLLOUT, deadline_after(seconds > 0 ? Seconds(seconds) : std::nullopt), false)) {
    case WakeableFd::Wait::Ready:
    case WakeableFd::Wait::Woken: return;
    case WakeableFd::Wait::Timeout: throw TimeoutError();
    case WakeableFd::Wait::Closed: throw OSError(EBADF);
  }
}

}  // namespace

Socket::Socket(int fd) : fd_(std::make_shared<WakeableFd>(fd)) {}

// The reference keeps the object alive but does not stop another thread from closing it, so the
// send loops check closed() again before each try.
std::shared_ptr<WakeableFd> Socket::use() const {
  std::shared_ptr<WakeableFd> f = fd_.load();
  if (!f) throw OSError(EBADF);
  return f;
}

int Socket::fd() const noexcept {
  std::shared_ptr<WakeableFd> f = fd_.load();
  return f ? f->fd() : -1;
}

void Socket::close() noexcept {
  // The exchange hands the pointer to one caller, so concurrent or repeated closes do nothing
  // more.
  if (std::shared_ptr<WakeableFd> f = fd_.exchange(nullptr)) f->close();
}

Socket Socket::udp() { return Socket(new_socket(SOCK_DGRAM)); }

Socket Socket::tcp() {
  Socket s(new_socket(SOCK_STREAM));
  set_no_delay(s.fd());
  return s;
}

void set_no_delay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) throw OSError(errno);
}

void Socket::set_option(int level, int name, int value) {
  auto f = use();
  if (::setsockopt(f->fd(), level, name, &value, sizeof value) != 0) throw OSError(errno);
}

void Socket::bind(const Endpoint& local) {
  auto f = use();
  sockaddr_in sa = local.sockaddr();
  if (::bind(f->fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw OSError(errno);
}

// After a bind to port 0 this gives the port the kernel chose.
Endpoint Socket::local() const {
  auto f = use();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(f->fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw OSError(errno);
  return Endpoint::from(sa);
}

void Socket::connect(const Endpoint& peer, double timeout_s) {
  auto f = use();
  sockaddr_in sa = peer.sockaddr();
  if (::connect(f->fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return;
  // An interrupted connect carries on in the background just like EINPROGRESS, so both wait for
  // its outcome.
  if (errno != EINPROGRESS && errno != EINTR) throw OSError(errno);
  // Unlike in the sends, 0 here means no waiting at all; the negated test catches NaN too.
  if (!(timeout_s > 0)) throw TimeoutError();
  switch (f->wait(POLLOUT, deadline_after(timeout_s), false)) {
    case WakeableFd::Wait::Ready:
    case WakeableFd::Wait::Woken: break;
    case WakeableFd::Wait::Timeout: throw TimeoutError();
    case WakeableFd::Wait::Closed: throw OSError(EBADF);
  }
  // Writable means the connect has ended, not that it succeeded: a refused peer also ends the
  // wait, and SO_ERROR then holds ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(f->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) throw OSError(err);
}

void Socket::send_all(std::span<const std::uint8_t> data, double timeout_s) {
  // Taken before the lock: a moved-from socket has no mutex and must throw EBADF here first.
  auto f = use();
  std::lock_guard<std::mutex> lock(*send_mutex_);  // frames of two senders never interleave
  std::size_t done = 0;
  while (done < data.size()) {
    if (f->closed()) throw OSError(EBADF);
    ssize_t n = ::send(f->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // The kernel may take part of the data: of 1000 bytes it takes 600, and the next turn sends
      // 400 from offset 600. The time-out applies to each wait, so progress starts it afresh.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
    wait_writable(*f, timeout_s);
  }
}

// One sendto carries the whole datagram, so no offset or lock is needed. Empty data still sends an
// empty datagram, whereas send_all then sends nothing.
void Socket::send_to(std::span<const std::uint8_t> data, const Endpoint& to, double timeout_s) {
  auto f = use();
  sockaddr_in sa = to.sockaddr();
  for (;;) {
    if (f->closed()) throw OSError(EBADF);
    ssize_t n = ::sendto(f->fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
    wait_writable(*f, timeout_s);
  }
}

void Socket::wake() noexcept {
  if (std::shared_ptr<WakeableFd> f = fd_.load()) f->wake();
}

Ready Socket::wait_readable(std::optional<WaitClock::time_point> until, bool wakeable) {
  std::shared_ptr<WakeableFd> f = fd_.load();
  if (!f) return Ready::closed;
  switch (f->wait(POLLIN, until, wakeable)) {
    case WakeableFd::Wait::Ready:
    // A wake counts as readable although no data may have come; the following recv can then give
    // -1 with EAGAIN.
    case WakeableFd::Wait::Woken: return Ready::readable;
    case WakeableFd::Wait::Timeout: return Ready::timed_out;
    case WakeableFd::Wait::Closed: break;
  }
  return Ready::closed;
}

long Socket::recv(std::span<std::uint8_t> data, Endpoint* from) noexcept {
  std::shared_ptr<WakeableFd> f = fd_.load();
  if (!f || f->closed()) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = from ? ::recvfrom(f->fd(), data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len)
                     : ::recv(f->fd(), data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The sender is written only on success, so a failed receive leaves the caller's endpoint as
    // it was.
    if (n >= 0 && from) *from = Endpoint::from(sa);
    return static_cast<long>(n);
  }
}

}  // namespace tarvik::system::net
