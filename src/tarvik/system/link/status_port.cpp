#include "tarvik/system/link/status_port.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <map>
#include <string>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/fork_epoch.hpp"

namespace tarvik::system {

namespace {

constexpr std::size_t kStatusReadSize = 2048;  // one receive: the rest of a longer datagram is lost

struct Registry {
  std::mutex mutex;
  std::condition_variable closed;  // a port's socket let go of its number
  struct Entry {
    std::weak_ptr<StatusPort> port;
    std::uint64_t epoch;  // the process that opened it
  };
  std::map<std::uint16_t, Entry> ports;
  std::map<std::uint16_t, int> closing;  // ports whose last link let go, still bound
};

Registry& registry() {
  // Never destroyed: a link may let go of its port while the process exits.
  static Registry* r = [] {
    auto* reg = new Registry;
    // A forked child never finds the registry locked by a thread that is not there.
    pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                   [] { registry().mutex.unlock(); });
    return reg;
  }();
  return *r;
}

std::shared_ptr<net::Socket> bind_status_socket(std::uint16_t port) {
  auto sock = std::make_shared<net::Socket>(net::Socket::udp());
  // No address reuse: a socket sharing the port could take the drones' datagrams (a unicast
  // datagram reaches one of them). A port held elsewhere leads to the fallbacks below.
  const net::Endpoint any{in_addr{htonl(INADDR_ANY)}, port};
  try {
    sock->bind(any);
  } catch (const OSError& e) {
    if (e.code() != EADDRNOTAVAIL && e.code() != EADDRINUSE) throw;
    try {
      sock->bind(any);
      diag::line("UDP bound to localhost:" + std::to_string(port) + " (fallback)");
    } catch (const std::exception&) {
      sock->bind(net::Endpoint{in_addr{htonl(INADDR_ANY)}, 0});
      diag::line("UDP bound to localhost:" + std::to_string(sock->local().port) + " (auto-assigned)");
    }
  }
  return sock;
}

}  // namespace

std::shared_ptr<StatusPort> StatusPort::acquire(std::uint16_t port) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  // A port whose last link is letting go now is bound until its thread has ended (moments):
  // the next link binds the number again rather than fall back to another. Its entry expires
  // (without this lock) before its destructor says it is closing: that counts as closing too.
  const std::uint64_t here = process_epoch();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto closing = [&] {
    if (r.closing.find(port) != r.closing.end()) return true;
    auto it = r.ports.find(port);
    return it != r.ports.end() && it->second.epoch == here && it->second.port.expired();
  };
  for (;;) {
    r.closed.wait_until(lock, until, [&] { return !closing(); });
    auto it = r.ports.find(port);
    if (it == r.ports.end()) break;
    std::shared_ptr<StatusPort> open = it->second.port.lock();
    // A port of the parent process (a forked child) is never shared: its thread is not here.
    if (open && !forked_since(open->epoch_)) return open;
    // Let go of since the wait looked: its destructor is on its way.
    if (open || !closing() || std::chrono::steady_clock::now() >= until) break;
  }
  // Port 0 asks the system for a free port every time: never shared. A port that fell back to
  // another number is never shared either: the next link tries the configured number again.
  std::shared_ptr<StatusPort> made(new StatusPort(port, bind_status_socket(port)));
  if (port != 0 && made->holds_configured()) r.ports[port] = Registry::Entry{made, here};
  return made;
}

StatusPort::StatusPort(std::uint16_t configured, std::shared_ptr<net::Socket> socket)
    : configured_(configured), socket_(std::move(socket)), epoch_(process_epoch()) {
  bound_ = socket_->local().port;
  thread_.start("UDP_RECIVE_THREAD", [this] { receive(); });
}

StatusPort::~StatusPort() {
  if (forked_since(epoch_)) return;  // never destroyed in a child; kept by the parent's links
  if (!holds_configured()) {  // a fallback: neither registered nor holding the number
    thread_.request_stop();
    socket_->close();
    thread_.join();
    return;
  }
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.closing[configured_];
  }
  thread_.request_stop();
  socket_->close();  // ends the wait at once
  thread_.join();    // the descriptor goes with the thread's hold on it
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ports.find(configured_);
    if (it != r.ports.end() && it->second.port.expired()) r.ports.erase(it);
    if (--r.closing[configured_] == 0) r.closing.erase(configured_);
  }
  r.closed.notify_all();
}

std::uint64_t StatusPort::follow(in_addr from, Deliver deliver, Unclaimed unclaimed) {
  std::lock_guard<std::mutex> lock(followers_mutex_);
  const std::uint64_t id = next_id_++;
  followers_.push_back(Follower{id, from, std::move(deliver), std::move(unclaimed)});
  return id;
}

void StatusPort::leave(std::uint64_t id) {
  std::vector<Follower> gone;  // destroyed after the lock: they may own what the link owns
  std::lock_guard<std::mutex> lock(followers_mutex_);
  auto it = std::find_if(followers_.begin(), followers_.end(), [id](const Follower& f) { return f.id == id; });
  if (it == followers_.end()) return;
  gone.push_back(std::move(*it));
  followers_.erase(it);
}

std::size_t StatusPort::open_ports() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::size_t n = 0;
  for (const auto& [port, entry] : r.ports) n += entry.port.expired() ? 0 : 1;
  return n;
}

void StatusPort::receive() {
  std::array<std::uint8_t, kStatusReadSize> buf;
  while (!thread_.stop_requested()) {
    net::Ready ready = socket_->wait_readable(std::nullopt);
    if (ready == net::Ready::timed_out) continue;
    if (ready != net::Ready::readable) break;
    net::Endpoint from;
    const long n = socket_->recv(buf, &from);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;  // an error on the socket ends reception
    }
    const std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
    bool claimed = false;
    std::lock_guard<std::mutex> lock(followers_mutex_);
    for (const Follower& f : followers_) {
      if (!from.same_host(f.from)) continue;
      claimed = true;
      f.deliver(data);
    }
    if (!claimed) {
      unclaimed_.fetch_add(1, std::memory_order_relaxed);
      for (const Follower& f : followers_) f.unclaimed();
    }
  }
  socket_->close();
}

}  // namespace tarvik::system
