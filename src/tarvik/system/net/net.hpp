// IPv4 sockets for the library's own threads, on WakeableFd: close() ends every wait on the
// socket at once (a stop never waits out a time-out) and lets the descriptor go as soon as the
// last operation in flight has returned, so its number is never reused under a send or a
// receive, and its port is free again.
// A receive thread owns its socket and is the only one that receives on it; any thread may
// send, one frame at a time. Errors are the host's: OSError ("[Errno 111] Connection
// refused", EBADF once closed) and TimeoutError ("timed out").
//
//   auto s = std::make_shared<net::Socket>(net::Socket::tcp());
//   publish(s);                                   // another thread may now close() it
//   s->connect(peer, 5.0);                        // OSError, TimeoutError
//   while (s->wait_readable(deadline_after(1.0)) != net::Ready::closed) { ... s->recv(buf) ... }
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tarvik/core/timeout.hpp"
#include "tarvik/system/net/resolve.hpp"
#include "tarvik/system/net/wakeable_fd.hpp"

namespace tarvik::system::net {

// Sets TCP_NODELAY on a stream socket: each command frame goes out at once, never held back
// behind the drone's acknowledgement of the one before (several threads commanding one drone).
void set_no_delay(int fd);

// An IPv4 address and port.
struct Endpoint {
  in_addr addr{};
  std::uint16_t port = 0;

  sockaddr_in sockaddr() const noexcept;
  static Endpoint from(const sockaddr_in& sa) noexcept;
  std::string host() const;  // dotted text
  bool same_host(const in_addr& other) const noexcept { return addr.s_addr == other.s_addr; }
};

enum class Ready { readable, timed_out, closed };

class Socket {
 public:
  static Socket udp();  // throws OSError
  static Socket tcp();
  Socket(Socket&& o) noexcept : fd_(o.fd_.exchange(nullptr)), send_mutex_(std::move(o.send_mutex_)) {}
  Socket& operator=(Socket&&) = delete;

  // The descriptor, or -1 once closed.
  int fd() const noexcept;
  bool open() const noexcept { return fd_.load() != nullptr; }
  // Keeps the descriptor's number taken (never reused) while held, past close(); null once closed.
  std::shared_ptr<const void> keeper() const noexcept { return fd_.load(); }
  // Ends every wait on the socket and fails every later operation with EBADF.
  void close() noexcept;

  void set_option(int level, int name, int value);
  void bind(const Endpoint& local);
  Endpoint local() const;  // getsockname

  // Connects (a TCP socket), waiting at most `timeout_s`.
  void connect(const Endpoint& peer, double timeout_s);

  // Sends every byte (a stream) or one datagram to `to`, whole or not at all, waiting at most
  // `timeout_s` for room (0: no limit).
  void send_all(std::span<const std::uint8_t> data, double timeout_s);
  void send_to(std::span<const std::uint8_t> data, const Endpoint& to, double timeout_s);

  // Waits until a receive would not block, `until` passes or the socket is closed; a
  // `wakeable` wait also ends (readable) at wake(). One wakeable waiter at a time.
  Ready wait_readable(std::optional<WaitClock::time_point> until, bool wakeable = false);
  // Ends the current wakeable wait, or the next one.
  void wake() noexcept;
  // One receive of at most data.size() bytes, not waiting; the owner's thread only. `from` gets
  // the sender of a datagram. The count (0: the peer closed a stream), or -1 with errno set.
  long recv(std::span<std::uint8_t> data, Endpoint* from = nullptr) noexcept;

 private:
  explicit Socket(int fd);
  // The open descriptor for one operation (held until it returns); OSError(EBADF) once closed.
  std::shared_ptr<WakeableFd> use() const;
  std::atomic<std::shared_ptr<WakeableFd>> fd_;
  std::shared_ptr<std::mutex> send_mutex_ = std::make_shared<std::mutex>();  // one frame at a time
};

}  // namespace tarvik::system::net
