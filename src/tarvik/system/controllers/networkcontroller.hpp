// The link controller over a TCP connection or a connected UDP socket: a receive thread moves
// every block received into the buffer, sends go out under the write lock, and the peer's
// address, port and receive time-out can change while the receive thread is paused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarvik/system/controllers/communicationcontroller.hpp"
#include "tarvik/system/net/network.hpp"

namespace tarvik::system {

class NetworkController : public CommunicationController {
 public:
  static constexpr int kDefaultPort = 8400;
  static constexpr std::size_t kTcpBlock = 1024;

  struct Settings {
    std::string ip;
    int port = kDefaultPort;
    std::string protocol;  // "Tcp" or "Udp"
    Seconds timeout = 1.0;
  };

  NetworkController() = default;
  ~NetworkController() override;

  // Makes and opens a wrapper and starts the receive thread. False when the wrapper refuses the
  // address or port, or when the controller is already connected; a failure to open passes
  // on and leaves the controller as it was (the new socket closed).
  // `make` builds the wrapper for a known transport, nullptr for another name (ValueError).
  using MakeNetwork = std::function<std::shared_ptr<net::Network>()>;
  bool connect(const Settings& settings, const MakeNetwork& make, const Waiter& waiter = {});
  void disconnect() override;

  // The wrapper's count, or -1 when there is no link.
  long long send_buf(net::ByteSpan data, const Waiter& waiter = {});

  // False without a link or when the wrapper refuses the value (after the printed line); a
  // failure to reopen passes on with the receive thread resumed.
  bool reset_port(int port, const Waiter& waiter = {});
  bool reset_ip(const std::string& ip, const Waiter& waiter = {});
  bool reset_timeout(double seconds);

  std::shared_ptr<net::Network> network() const;
  std::optional<Settings> settings() const;

 private:
  template <class F>
  bool reset(F apply, const char* error_line);
  Pass read_once();
  void close_link();

  mutable std::mutex fields_mutex_;  // guards the two fields below
  std::shared_ptr<net::Network> network_;
  std::optional<Settings> settings_;  // unset before the first connect
};

// Device names of the machine's serial ports, in listing order.
std::vector<std::string> serial_port_names();

}  // namespace tarvik::system
