// The status port: one UDP socket per local port in the process, shared by every link that
// listens there (the drones of one network all send their reports to one port). Its one
// receive thread hands each datagram to the links that follow the sender's address; a datagram
// from an address no link follows is dropped and counted. The port is reference-counted: the
// last link to let go of it closes the socket and joins the thread.
//
// Only another program holding the port (or a socket made outside the library) makes a new
// port take another: then the system's choice, as a link alone did. Such a fallback port is
// the link's own: the next link tries the configured number again.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/system/net/net.hpp"

namespace tarvik::system {

class StatusPort {
 public:
  // A datagram of the followed address (the receive thread; the subscription's lock is held:
  // keep it short and take no lock a leave() caller may hold).
  using Deliver = std::function<void(std::span<const std::uint8_t>)>;
  // A datagram that no link of the port followed (the same thread and lock).
  using Unclaimed = std::function<void()>;

  // The port of the process for `port`: the one already open, or a new one bound now (without
  // address reuse; a port held by another program falls back as the link always did, with a
  // line). `receive_slice_s`: how long one wait for data lasts (the close ends it anyway).
  static std::shared_ptr<StatusPort> acquire(std::uint16_t port);
  ~StatusPort();
  StatusPort(const StatusPort&) = delete;
  StatusPort& operator=(const StatusPort&) = delete;

  // Hands the datagrams of `from` to `deliver` from now on; the id is for leave().
  std::uint64_t follow(in_addr from, Deliver deliver, Unclaimed unclaimed);
  // Ends a subscription: when it returns, no call of it runs or will begin.
  void leave(std::uint64_t id);

  std::uint16_t bound_port() const noexcept { return bound_; }
  // Bound to the configured number (not a fallback; port 0 never is).
  bool holds_configured() const noexcept { return configured_ != 0 && bound_ == configured_; }
  const std::shared_ptr<net::Socket>& socket() const noexcept { return socket_; }
  bool receiving() const noexcept { return thread_.running(); }
  // Datagrams from an address no link followed.
  std::uint64_t unclaimed() const noexcept { return unclaimed_.load(); }

  // Ports open in this process now (tests and diagnostics).
  static std::size_t open_ports();

 private:
  StatusPort(std::uint16_t configured, std::shared_ptr<net::Socket> socket);
  void receive();

  struct Follower {
    std::uint64_t id;
    in_addr from;
    Deliver deliver;
    Unclaimed unclaimed;
  };

  const std::uint16_t configured_;
  const std::shared_ptr<net::Socket> socket_;
  std::uint16_t bound_ = 0;
  const std::uint64_t epoch_;
  mutable std::mutex followers_mutex_;
  std::vector<Follower> followers_;
  std::uint64_t next_id_ = 1;
  std::atomic<std::uint64_t> unclaimed_{0};
  OwnedThread thread_;  // last: joined before the members it uses go away
};

}  // namespace tarvik::system
