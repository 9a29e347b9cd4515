// IPv4 sockets for the library's own threads: an owned descriptor whose sends and close are
// serialised (so a sender never writes to a descriptor number that was closed and reused), a
// waker that ends every wait of its owner at once, and waits that watch a socket and the waker
// together. A receive thread owns its socket and closes it itself once its loop has ended;
// other threads only send on it.
//
//   net::Waker stop;                                   // stop.wake() ends every wait below
//   net::Socket s = net::connect_tcp(peer, 5.0, stop); // throws net::NetError ("timed out", ...)
//   while (net::wait_readable(s, 1.0, stop) != net::Ready::woken) { ... s.recv(...) ... }
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/timeout.hpp"

namespace tarvik::net {

// A failed socket step. The text follows the host's socket errors: "[Errno 111] Connection
// refused", "timed out"; errnum is 0 for a time-out.
class NetError : public Error {
 public:
  NetError(int errnum, const std::string& text) : Error(ErrorKind::OS, text), errnum_(errnum) {}
  int errnum() const noexcept { return errnum_; }

 private:
  int errnum_;
};

// "[Errno N] <strerror text>".
std::string errno_text(int errnum);
// Throws NetError for `errnum` (errno when 0).
[[noreturn]] void throw_errno(int errnum = 0);

// An IPv4 address and port.
struct Endpoint {
  in_addr addr{};
  std::uint16_t port = 0;

  sockaddr_in sockaddr() const noexcept;
  static Endpoint from(const sockaddr_in& sa) noexcept;
  std::string host() const;  // dotted text
  bool same_host(const in_addr& other) const noexcept { return addr.s_addr == other.s_addr; }
};

// The address of dotted text, or of a host name (resolved, IPv4 only). nullopt when it has
// none; `error` then holds why.
std::optional<in_addr> resolve_ipv4(const std::string& host, std::string* error = nullptr);

// Ends the waits of its owner: wake() makes every wait that watches it return at once, now
// and later.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() noexcept;
  bool woken() const noexcept;
  int fd() const noexcept { return read_fd_; }
  // Sleeps `seconds`; true when woken first.
  bool sleep_for(double seconds) const;
  bool sleep_until(WaitClock::time_point until) const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// An owned socket descriptor. Sends and close() hold the socket's lock; receives are made by
// the one thread that owns the socket, which also closes it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket udp();  // SOCK_DGRAM, close-on-exec; throws NetError
  static Socket tcp();

  bool open() const;
  int fd() const;       // -1 once closed
  void close() noexcept;

  void set_option(int level, int name, int value);
  void bind(const Endpoint& local);
  Endpoint local() const;  // getsockname

  // Sends all bytes (a stream socket) or one datagram (to `to`, when given). Throws
  // NetError, also for a closed socket ("[Errno 9] Bad file descriptor").
  void send_all(std::span<const std::uint8_t> data);
  void send_to(std::span<const std::uint8_t> data, const Endpoint& to);

  // One receive of at most data.size() bytes; the owner's thread only. `from` gets the
  // sender of a datagram. Returns the count (0: the peer closed a stream), or -1 with errno.
  long recv(std::span<std::uint8_t> data, Endpoint* from = nullptr) noexcept;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
};

enum class Ready { readable, timed_out, woken, error };

// Waits until `s` can be read, `seconds` pass (nullopt: no limit) or `waker` wakes.
Ready wait_readable(const Socket& s, Seconds seconds, const Waker& waker);

// A connected TCP socket, the connect limited to `timeout_s` and ended by `waker` (NetError
// "interrupted" then). The socket is left blocking, with `send_timeout_s` on its sends.
Socket connect_tcp(const Endpoint& peer, double timeout_s, const Waker& waker, double send_timeout_s = 5.0);

}  // namespace tarvik::net
