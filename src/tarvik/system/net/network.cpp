/*
 * Holds one current connection to a drone-style address and port, over TCP or UDP, that other
 * threads can close, wake or re-address. An init publishes its new descriptor through adopt_socket
 * while the status is DISCON, connects it, and mark_connected then sets CON if that descriptor is
 * still the current one. The mutex guards the stored state and is released before any wait; sends
 * and receives work on a shared copy of the socket. Receives need the status CON, while sends look
 * only at the socket. A changed address or port closes and reopens a live connection.
 */
#include "tarvik/system/net/network.hpp"
#include "tarvik/system/net/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"

namespace tarvik::system::net {

namespace {

// The address of a checked dotted quad; octets are decimal (leading zeros allowed).
sockaddr_in address_of(std::string_view ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::uint32_t host = 0;
  unsigned octet = 0;
  for (char c : ip) {
    if (c == '.') {
      host = (host << 8) | octet;
      octet = 0;
    } else {
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
  }
  host = (host << 8) | octet;
  a.sin_addr.s_addr = htonl(host);
  return a;
}

std::pair<std::string, int> name_of(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

bool same_timeout(Seconds a, Seconds b) {
  // No time-out equals only another missing one; it differs from 0, which means not waiting at
  // all.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

int new_socket_or_say(int type) {
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // The errno is captured before the diagnostic line is written, since output may change it.
    OSError err(errno);
    diag::line(std::string("Error creating socket:") + err.what());
    throw err;
  }
  return fd;
}

}  // namespace

bool valid_ip(std::string_view ip) noexcept {
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) value = value * 10 + static_cast<unsigned>(ip[i++] - '0');
    if (i == start || value > 255) return false;
    ++octets;
    if (i == ip.size()) return octets == 4;
    if (ip[i] != '.' || octets == 4) return false;
    ++i;
  }
}

// ---- Network ----

Network::Network(std::string ip, int port) : ip_(std::move(ip)), port_(port) {
  if (!valid_ip(ip_) || !valid_port(port_)) throw ValueError();
}

Network::~Network() { network_deinit(); }

// The base has no transport of its own: this does nothing and its send gives nullopt, until a
// derived class supplies both.
void Network::network_init(const Waiter&) {}

void Network::network_deinit() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a connected network is taken down, so a second call does nothing, and a socket whose
  // connect is still under way is left alone.
  if (status_ != ConStatus::CON) return;
  // Wakes what is in flight; the descriptor goes with the last operation that holds it.
  sock_->close();
  sock_.reset();
  status_ = ConStatus::DISCON;
}

std::optional<std::size_t> Network::send(ByteSpan, const Waiter&) { return std::nullopt; }

// Publishes the socket before it is connected, so that wake() and socket() can already reach it.
// The address and time-out are copied under the same lock, giving the init one consistent set even
// if a reset changes them meanwhile.
Network::Target Network::adopt_socket(int fd) {
  auto sock = std::make_shared<WakeableFd>(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // A socket that no deinit closed (a failed init's) is closed as it is replaced.
  if (sock_) sock_->close();
  sock_ = sock;
  sock_made_ = true;
  status_ = ConStatus::DISCON;
  return {sock, ip_, port_, timeout_};
}

void Network::mark_connected(const std::shared_ptr<WakeableFd>& sock) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another init may have replaced the socket, or something closed it, while this one was
  // connecting. The comparison keeps a late init from marking a socket that is not its own as
  // connected; it fails with EBADF instead.
  if (sock_ == sock && !sock->closed()) status_ = ConStatus::CON;
  else throw OSError(EBADF);
}

void Network::set_protocol(Protocol p) {
  std::lock_guard<std::mutex> lock(mutex_);
  protocol_ = p;
}

void Network::wait_ready(WakeableFd& sock, short events, Seconds timeout, const Waiter& waiter) {
  // Called once a system call would have blocked: a time-out of 0 then gives EAGAIN without
  // waiting, and none waits without limit.
  if (timeout && *timeout == 0) throw OSError(EAGAIN);
  switch (wait_events(sock, events, deadline_after(timeout), false, waiter)) {
    case WakeableFd::Wait::Ready:
    case WakeableFd::Wait::Woken: return;
    case WakeableFd::Wait::Timeout: throw TimeoutError();
    case WakeableFd::Wait::Closed: throw OSError(EBADF);
  }
}

// Copies the socket and time-out under the lock and then works without it, so a long wait holds up
// neither network_deinit nor a new time-out. A receive already begun keeps the time-out it copied.
Network::Received Network::receive(std::size_t size, bool wakeable, const Waiter& waiter) {
  std::shared_ptr<WakeableFd> sock;
  Seconds timeout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != ConStatus::CON) return {};
    sock = sock_;
    timeout = timeout_;
  }
  // Fixed once before the loop, so repeated waits share one limit rather than each starting a new
  // one.
  auto deadline = deadline_after(timeout);
  Bytes buf(size);
  try {
    for (;;) {
      // Tried before any wait, so data already queued is returned even with a time-out of 0. A
      // count of 0 is still Data, with an empty buffer: the peer closed the stream, or sent an
      // empty datagram.
      ssize_t n = ::recv(sock->fd(), buf.data(), size, MSG_DONTWAIT);
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        return {Received::Kind::Data, std::move(buf)};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
      if (sock->closed()) throw OSError(EBADF);
      if (timeout && *timeout == 0) throw OSError(EAGAIN);
      switch (wait_events(*sock, POLLIN, deadline, wakeable, waiter)) {
        // Leaves the switch, not the loop: recv is tried again, and if the data has gone after
        // all, the wait resumes with the time left.
        case WakeableFd::Wait::Ready: break;
        case WakeableFd::Wait::Woken: return {Received::Kind::Woken, {}};
        case WakeableFd::Wait::Timeout: throw TimeoutError();
        case WakeableFd::Wait::Closed: throw OSError(EBADF);
      }
    }
  } catch (const TimeoutError& e) {
    diag::line(std::string("Receive data timeout: ") + e.what());
    throw;
  } catch (const OSError& e) {
    diag::line(std::string("Error receiving data: ") + e.what());
    throw;
  }
}

std::optional<Bytes> Network::recv(std::size_t size, const Waiter& waiter) {
  Received r = receive(size, false, waiter);
  // Keeps the two empty outcomes apart: nullopt means not connected, while empty bytes come from a
  // receive that returned 0.
  if (r.kind == Received::Kind::NotConnected) return std::nullopt;
  return std::move(r.data);
}

Network::Received Network::recv_wakeable(std::size_t size) { return receive(size, true, {}); }

void Network::wake() noexcept {
  // The lock keeps network_deinit from dropping the socket between the test and the call.
  std::lock_guard<std::mutex> lock(mutex_);
  if (sock_) sock_->wake();
}

void Network::set_recv_timeout(Seconds time) {
  // Written as a negation so that NaN is refused along with negative values.
  if (time && !(*time >= 0)) throw ValueError("Timeout value out of range");
  std::lock_guard<std::mutex> lock(mutex_);
  if (same_timeout(time, timeout_)) return;
  // Waits read the stored time-out as they start: nothing for the socket to refuse.
  timeout_ = time;
}

// Calls store twice, each time under the lock: store(false) only tells whether the value differs,
// store(true) writes it. The lock must be free in between, since network_deinit and network_init
// take it themselves. If the reopening throws, the new value stays stored and the status is
// DISCON.
template <class F>
void Network::reset(F store, const Waiter& waiter) {
  bool reopen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store(false)) return;  // the same value: nothing to do
    reopen = status_ == ConStatus::CON;
  }
  if (reopen) network_deinit();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    store(true);
  }
  if (reopen) network_init(waiter);
}

void Network::reset_ip(std::string ip, const Waiter& waiter) {
  // Checked before anything is closed, so a bad address leaves the live connection as it was.
  if (!valid_ip(ip)) throw ValueError();
  reset([&](bool apply) {
    if (!apply) return ip != ip_;
    ip_ = ip;
    return true;
  }, waiter);
}

void Network::reset_port(int port, const Waiter& waiter) {
  if (!valid_port(port)) throw ValueError();
  reset([&](bool apply) {
    if (!apply) return port != port_;
    port_ = port;
    return true;
  }, waiter);
}

std::string Network::ip() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ip_;
}
int Network::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}
Seconds Network::timeout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_;
}
ConStatus Network::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}
std::optional<Protocol> Network::protocol() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocol_;
}
// The caller's copy keeps the object alive after network_deinit has dropped the network's own.
std::shared_ptr<WakeableFd> Network::socket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sock_;
}
bool Network::socket_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tells that a socket was once adopted; network_deinit does not clear it.
  return sock_made_;
}

// ---- TCP ----

TcpNetwork::TcpNetwork(std::string ip, int port) : Network(std::move(ip), port) { set_protocol(Protocol::TCP); }

// If a step after adopt_socket throws, the socket stays stored with status DISCON, and the next
// adopt_socket closes it.
void TcpNetwork::network_init(const Waiter& waiter) {
  Target t = adopt_socket(new_socket_or_say(SOCK_STREAM));
  net::set_no_delay(t.sock->fd());
  sockaddr_in peer = address_of(t.ip, t.port);
  if (::connect(t.sock->fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) throw OSError(errno);
    wait_ready(*t.sock, POLLOUT, t.timeout, waiter);
    // Writability ends the wait for a failed connect too, so the outcome has to be read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(t.sock->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) throw OSError(err);
  }
  mark_connected(t.sock);
}

std::optional<std::size_t> TcpNetwork::send(ByteSpan data, const Waiter& waiter) {
  std::shared_ptr<WakeableFd> sock = socket();
  if (!sock || sock->closed()) throw OSError(EBADF);
  // Read once for the whole send, but applied to each wait: a peer that keeps taking bytes can
  // stretch the total beyond it.
  Seconds timeout = this->timeout();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(sock->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
    wait_ready(*sock, POLLOUT, timeout, waiter);
  }
  return done;
}

// ---- UDP ----

UdpNetwork::UdpNetwork(std::string ip, int port, std::string local_ip, std::optional<int> local_port)
    : Network(std::move(ip), port), local_ip_(std::move(local_ip)), local_port_(local_port) {
  // A local port of 0 is let through so that the kernel picks one at bind; a missing one stands
  // for the remote port's number.
  if (!valid_ip(local_ip_) || (local_port_ && *local_port_ != 0 && !valid_port(*local_port_))) throw ValueError();
  set_protocol(Protocol::UDP);
}

void UdpNetwork::network_init(const Waiter&) {
  diag::line("init");
  Target t = adopt_socket(new_socket_or_say(SOCK_DGRAM));
  // Has to be set before bind, which is where address reuse is decided.
  int one = 1;
  if (::setsockopt(t.sock->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    OSError err(errno);
    diag::line(std::string("Error creating socket:") + err.what());
    throw err;
  }
  diag::line(t.ip + " " + std::to_string(t.port));
  // With remote port 9000, a missing local port binds 9000 and a stored 0 binds a free port.
  sockaddr_in local = address_of(local_ip_, local_port_.value_or(t.port));
  if (::bind(t.sock->fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) throw OSError(errno);
  // Connecting a UDP socket exchanges no packets: it fixes the destination, so send needs no
  // address, and limits receives to datagrams from that peer.
  sockaddr_in peer = address_of(t.ip, t.port);
  if (::connect(t.sock->fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) throw OSError(errno);
  mark_connected(t.sock);
}

std::optional<std::size_t> UdpNetwork::send(ByteSpan data, const Waiter& waiter) {
  std::shared_ptr<WakeableFd> sock = socket();
  if (!sock || sock->closed()) throw OSError(EBADF);
  Seconds timeout = this->timeout();
  for (;;) {
    // A datagram goes out in one piece, so a retry sends all of it again with no offset to keep.
    // Empty data still makes an empty datagram.
    ssize_t n = ::send(sock->fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw OSError(errno);
    wait_ready(*sock, POLLOUT, timeout, waiter);
  }
}

std::pair<std::string, int> sock_name(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw OSError(errno);
  return name_of(a);
}

std::pair<std::string, int> peer_name(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Fails with ENOTCONN on a socket that has no peer, whereas sock_name also works before a
  // connect.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw OSError(errno);
  return name_of(a);
}

}  // namespace tarvik::system::net
