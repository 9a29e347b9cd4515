/*
 * Ties a network wrapper to the common receive and disconnect handling. connect builds and opens
 * the wrapper, publishes it in network_ and starts the thread whose passes run read_once, which
 * puts received data into the buffer. Resets change the wrapper while that thread is paused; sends
 * run beside it under the write lock. Where both mutexes are needed, link_mutex_ is taken before
 * fields_mutex_.
 */
#include "tarvik/system/controllers/networkcontroller.hpp"

#include <cerrno>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/system/serial/serial_port.hpp"

namespace tarvik::system {

NetworkController::~NetworkController() {
  // Done in this destructor, not the base's, because the threads call read_once and close_link and
  // use the fields of this class, which must still exist until they are joined.
  shut_down([this] {
    std::lock_guard<std::mutex> link(link_mutex_);
    std::shared_ptr<net::Network> net;
    {
      std::lock_guard<std::mutex> lock(fields_mutex_);
      net = std::move(network_);
    }
    if (net) net->network_deinit();
  });
}

std::shared_ptr<net::Network> NetworkController::network() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  // Hands out a shared owner, so the wrapper object outlives a disconnect that clears network_
  // during a caller's use.
  return network_;
}

std::optional<NetworkController::Settings> NetworkController::settings() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return settings_;
}

bool NetworkController::connect(const Settings& s, const MakeNetwork& make, const Waiter& waiter) {
  // Joined before link_mutex_ is taken: the disconnect thread needs that mutex in close_link, so
  // waiting for it while holding the mutex would deadlock.
  finish_disconnect();
  std::lock_guard<std::mutex> link(link_mutex_);
  // Both are tested because they can differ: a receive thread that ended on an error leaves busy()
  // false but network_ set, and a disconnect is then needed before the next connect.
  if (busy() || network()) {
    diag::line("network already connected");
    return false;
  }
  std::shared_ptr<net::Network> net;
  try {
    net = make();
  } catch (const ValueError& e) {
    diag::line(std::string("network init error: ") + e.what());
    return false;
  }
  diag::line("protocol222222 " + s.protocol);
  if (!net) throw ValueError("protocol must be 'Tcp' or 'Udp', not '" + s.protocol + "'");
  net->network_init(waiter);  // on failure the new wrapper goes, closing its socket
  try {
    // The wrapper is open but not yet published, so nothing else would close it if this throws.
    net->set_recv_timeout(s.timeout);
  } catch (...) {
    net->network_deinit();
    throw;
  }
  {
    // Published before the thread starts, as a first read_once that found no network_ would end
    // the loop.
    std::lock_guard<std::mutex> lock(fields_mutex_);
    network_ = net;
    settings_ = s;
  }
  try {
    // The kick looks the wrapper up when it is called and does nothing if the link has gone by
    // then.
    start_receiving("NetworkRecvThread", [this] { return read_once(); }, [this] {
      if (auto n = network()) n->wake();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    network_.reset();
    net->network_deinit();
    throw;
  }
  return true;
}

CommunicationController::Pass NetworkController::read_once() {
  std::shared_ptr<net::Network> net = network();
  if (!net) return Pass::End;
  bool udp = net->protocol() == net::Protocol::UDP;
  net::Network::Received r;
  try {
    // A datagram is taken whole.
    r = net->recv_wakeable(udp ? net::kMaxDatagram : kTcpBlock);
  } catch (const TimeoutError& e) {
    diag::line(std::string("recv timeout: ") + e.what());
    // A receive time-out is ordinary: the line is printed and the loop reads again.
    return Pass::Again;
  } catch (const OSError& e) {
    // A datagram refused at the peer's end shows up here; the next may well arrive.
    if (udp && e.code() == ECONNREFUSED) return Pass::Idle;
    throw;
  }
  switch (r.kind) {
    case net::Network::Received::Kind::Data:
      // Zero bytes mean the end of the stream on TCP only. An empty UDP datagram is valid and
      // falls through to the buffer.
      if (!udp && r.data.empty()) {
        diag::line("connection closed by peer");
        // The link is gone: closed here, so that a connect needs no disconnect first. What was
        // received stays in the buffer.
        {
          // Only fields_mutex_ may be taken here. A reset holds link_mutex_ while it waits for
          // this read to end, so asking for that one would deadlock.
          std::lock_guard<std::mutex> lock(fields_mutex_);
          if (network_ == net) network_.reset();
        }
        net->network_deinit();
        return Pass::Closed;
      }
      get_buffer()->set_data(r.data);
      return Pass::Again;
    case net::Network::Received::Kind::Woken: return Pass::Again;
    case net::Network::Received::Kind::NotConnected: return Pass::Idle;  // a reopen failed; a reset may mend it
  }
  return Pass::Again;
}

void NetworkController::disconnect() {
  request_disconnect("NetworkDisconnectThread", [this] { close_link(); });
}

void NetworkController::close_link() {
  {
    std::lock_guard<std::mutex> link(link_mutex_);
    std::shared_ptr<net::Network> net;
    {
      std::lock_guard<std::mutex> lock(fields_mutex_);
      // Moving the pointer out lets one closer alone get the wrapper; a later one finds null.
      net = std::move(network_);
    }
    if (net) {
      net->network_deinit();
      // Cleared only when this call closed the link. After the peer has closed it, network_ is
      // already empty and a disconnect leaves the received data readable.
      get_buffer()->clean_buf();
    }
  }
  diag::line("communication disconnect");
}

long long NetworkController::send_buf(net::ByteSpan data, const Waiter& waiter) {
  std::shared_ptr<net::Network> net = network();
  if (!net) return -1;
  auto sent = with_write_lock(waiter, [&] { return net->send(data, waiter); });
  return sent ? static_cast<long long>(*sent) : -1;
}

template <class F>
bool NetworkController::reset(F apply, const char* error_line) {
  std::shared_ptr<net::Network> net = network();
  if (!net) return false;
  std::lock_guard<std::mutex> link(link_mutex_);
  pause_receiving();
  bool ok = true;
  try {
    apply(*net);
  } catch (const ValueError& e) {
    diag::line(std::string(error_line) + e.what());
    ok = false;
  } catch (...) {
    // Resumed on failure as well, or the receive thread would stay in Stop.
    resume_receiving();
    throw;
  }
  resume_receiving();
  return ok;
}

bool NetworkController::reset_port(int port, const Waiter& waiter) {
  return reset([&](net::Network& n) {
    n.reset_port(port, waiter);
    // Reached only after the wrapper took the port, so settings_ keeps the old value on failure.
    // The lock is not held during the change, so network() and settings() do not block meanwhile.
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (settings_) settings_->port = port;
  }, "reset port error: ");
}

bool NetworkController::reset_ip(const std::string& ip, const Waiter& waiter) {
  return reset([&](net::Network& n) {
    n.reset_ip(ip, waiter);
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (settings_) settings_->ip = ip;
  }, "reset ip error: ");
}

bool NetworkController::reset_timeout(double seconds) {
  return reset([&](net::Network& n) {
    n.set_recv_timeout(seconds);
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (settings_) settings_->timeout = seconds;
  }, "set timeout error: ");
}

std::vector<std::string> serial_port_names() {
  std::vector<std::string> out;
  for (const serial::PortInfo& p : serial::list_ports()) out.push_back(p.device);
  return out;
}

}  // namespace tarvik::system
