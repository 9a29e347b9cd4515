// Socket wrappers of the link controllers: a peer's IPv4 address and port, checked, and at most
// one socket to it: a TCP client connection, or a UDP socket bound to a local address and port
// and connected to the peer (so that only the peer's datagrams are received).
//
// Every wrapper operation may run on any thread. A receive or send in flight keeps its socket
// alive; closing the socket wakes it at once (it then fails with EBADF), so the descriptor is
// never released or reused under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/system/net/wakeable_fd.hpp"

namespace tarvik::system::net {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

enum class ConStatus { DISCON = 1, CON = 2 };
enum class Protocol { TCP = 1, UDP = 2 };

// Four decimal octets 0..255 of one to three digits, separated by single dots, nothing else.
bool valid_ip(std::string_view ip) noexcept;
// 1024..65535.
inline bool valid_port(long long port) noexcept { return port >= 1024 && port <= 65535; }

// The largest UDP datagram a receive takes whole.
inline constexpr std::size_t kMaxDatagram = 65535;

class Network {
 public:
  // ValueError (no message) for an address or port that fails its check.
  Network(std::string ip, int port);
  virtual ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Opens the link; the base opens nothing. Errors pass on after the printed line.
  virtual void network_init(const Waiter& waiter = {});
  // Closes the socket while connected; nothing otherwise.
  void network_deinit() noexcept;

  // Sends all of `data` (TCP) or one datagram (UDP); the count sent. The base sends nothing.
  virtual std::optional<std::size_t> send(ByteSpan data, const Waiter& waiter = {});

  // At most `size` bytes; nullopt when not connected. An empty block from TCP is the peer's
  // end of stream. TimeoutError or OSError after a printed line.
  std::optional<Bytes> recv(std::size_t size, const Waiter& waiter = {});

  struct Received {
    enum class Kind { Data, Woken, NotConnected } kind = Kind::NotConnected;
    Bytes data;
  };
  // recv for a receive thread: returns Woken when wake() is called meanwhile.
  Received recv_wakeable(std::size_t size);
  // Kicks the receive in progress (or the next one) out of its wait.
  void wake() noexcept;

  // The receive (and send) time-out: nullopt blocks without limit, 0 never waits. Every new
  // socket gets it. ValueError for a negative or NaN time.
  void set_recv_timeout(Seconds time);

  // Checks and stores a new peer; while connected, closes the socket and opens a new one.
  void reset_ip(std::string ip, const Waiter& waiter = {});
  void reset_port(int port, const Waiter& waiter = {});

  std::string ip() const;
  int port() const;
  Seconds timeout() const;
  ConStatus status() const;
  std::optional<Protocol> protocol() const;
  // The socket in use, or null (before the first init and after a deinit).
  std::shared_ptr<WakeableFd> socket() const;
  // Whether any init has made a socket.
  bool socket_made() const;

 protected:
  // Stores a new socket for the running init and returns it with the values it must use.
  struct Target {
    std::shared_ptr<WakeableFd> sock;
    std::string ip;
    int port = 0;
    Seconds timeout;
  };
  Target adopt_socket(int fd);
  // Marks the init of `sock` complete, unless another init or a deinit came in between.
  void mark_connected(const std::shared_ptr<WakeableFd>& sock);
  void set_protocol(Protocol p);
  // Waits for `events` within the time-out; TimeoutError, or OSError(EBADF) once closed.
  static void wait_ready(WakeableFd& sock, short events, Seconds timeout, const Waiter& waiter);

 private:
  Received receive(std::size_t size, bool wakeable, const Waiter& waiter);
  template <class F>
  void reset(F store, const Waiter& waiter);

  mutable std::mutex mutex_;  // guards the fields below
  std::string ip_;
  int port_;
  Seconds timeout_;
  std::optional<Protocol> protocol_;
  std::shared_ptr<WakeableFd> sock_;  // the open (or failed) socket; null once closed
  bool sock_made_ = false;
  ConStatus status_ = ConStatus::DISCON;
};

class TcpNetwork : public Network {
 public:
  TcpNetwork(std::string ip, int port);
  // Connects to the peer, waiting at most the stored time-out.
  void network_init(const Waiter& waiter = {}) override;
  std::optional<std::size_t> send(ByteSpan data, const Waiter& waiter = {}) override;
};

class UdpNetwork : public Network {
 public:
  // The local address and port to bind; local port 0 lets the system choose, and nullopt
  // binds the peer's port number.
  UdpNetwork(std::string ip, int port, std::string local_ip = "0.0.0.0", std::optional<int> local_port = std::nullopt);
  // Binds the local address and connects the socket to the peer.
  void network_init(const Waiter& waiter = {}) override;
  std::optional<std::size_t> send(ByteSpan data, const Waiter& waiter = {}) override;
  const std::string& local_ip() const noexcept { return local_ip_; }
  std::optional<int> local_port() const noexcept { return local_port_; }

 private:
  std::string local_ip_;
  std::optional<int> local_port_;
};

// Local and peer address of a socket as (address, port).
std::pair<std::string, int> sock_name(int fd);
std::pair<std::string, int> peer_name(int fd);

}  // namespace tarvik::system::net
