// The shared status port: links of one process share the socket of a port; the last to let go
// closes it, and the next takes the same number again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tarvik/system/net/net.hpp"
#include "tarvik/system/link/status_port.hpp"

namespace sys = tarvik::system;
namespace net = tarvik::system::net;

namespace {

std::uint16_t free_udp_port() {
  net::Socket s = net::Socket::udp();
  s.bind(net::Endpoint{in_addr{htonl(INADDR_LOOPBACK)}, 0});
  return s.local().port;
}

}  // namespace

// Three threads take and let go of the port at once, over and over: each takes the configured
// number, never a fallback (one letting go while the other takes it waits for the close).
TEST(StatusPort, TakenAndLetGoOnSeveralThreadsKeepsTheConfiguredNumber) {
  const std::uint16_t port = free_udp_port();
  std::atomic<int> off{0};
  auto cycle = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::shared_ptr<sys::StatusPort> p = sys::StatusPort::acquire(port);
      if (p->bound_port() != port) off.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(cycle);
  for (auto& t : threads) t.join();
  EXPECT_EQ(off.load(), 0);
  EXPECT_EQ(sys::StatusPort::open_ports(), 0u);
}
