// The neutral frames a signal that ends the program sends: the table's slots, the handler's
// sends and the program's own dispositions.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tarvik/system/net.hpp"
#include "tarvik/system/stillness.hpp"

namespace st = tarvik::stillness;
namespace net = tarvik::system::net;

namespace {

// A UDP socket on loopback that plays the drone.
struct Receiver {
  net::Socket sock = net::Socket::udp();
  sockaddr_in addr{};
  Receiver() {
    sock.bind(net::Endpoint{in_addr{htonl(INADDR_LOOPBACK)}, 0});
    addr = sock.local().sockaddr();
  }
  // Every datagram that arrives within `ms` of the last one.
  std::vector<std::vector<std::uint8_t>> take(int ms = 300) {
    std::vector<std::vector<std::uint8_t>> got;
    pollfd p{sock.fd(), POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      std::array<std::uint8_t, 256> buf;
      const ssize_t n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
      if (n < 0) break;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
    return got;
  }
};

const std::vector<std::uint8_t> kFrame = {0xfe, 1, 2, 3, 4};

// Forks a child that runs `child` and then waits to be ended; the parent sends it `sig` and
// returns its wait status.
template <class Child>
int signalled_child(int sig, Child child) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    child();
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(Stillness, TheHandlerSendsEveryPublishedFrameAndTheProgramStillEndsByTheSignal) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    Receiver drone;
    const int status = signalled_child(sig, [&] {
      ::signal(sig, SIG_DFL);
      static net::Socket out = net::Socket::udp();
      static st::Publication a, b;
      a.update(out.fd(), drone.addr, kFrame, out.keeper());
      const std::vector<std::uint8_t> other = {9, 9};
      b.update(out.fd(), drone.addr, other, out.keeper());
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    const auto got = drone.take();
    // Both frames in every round: at once, then four times more over about 180 ms (a flood's
    // backlog may drop a round).
    ASSERT_EQ(got.size(), 10u) << sig;
    const std::vector<std::uint8_t> other = {9, 9};
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? other : kFrame) << i;
  }
}

TEST(Stillness, AHandlerOfTheProgramIsLeftAlone) {
  Receiver drone;
  const int status = signalled_child(SIGTERM, [&] {
    ::signal(SIGTERM, [](int) { ::_exit(42); });
    static net::Socket out = net::Socket::udp();
    static st::Publication a;
    a.update(out.fd(), drone.addr, kFrame, out.keeper());
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_TRUE(drone.take(100).empty());
}

TEST(Stillness, AnIgnoredSignalStaysIgnored) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    static net::Socket out = net::Socket::udp();
    static st::Publication a;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9);
    a.update(out.fd(), to, kFrame, out.keeper());
    const st::State s = st::state();
    ::_exit(s.published == 1 && s.term && !s.hup ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Stillness, AForkedChildSendsNoneOfTheParentsFrames) {
  Receiver drone;
  net::Socket out = net::Socket::udp();
  st::Publication parent;
  ASSERT_TRUE(parent.update(out.fd(), drone.addr, kFrame, out.keeper()));
  const int status = signalled_child(SIGTERM, [] {
    if (st::state().published != 0) ::_exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(drone.take(100).empty());
  parent.withdraw();
}

TEST(Stillness, SlotsAreTakenAndGivenBack) {
  const std::size_t before = st::state().published;
  Receiver drone;  // a signal meanwhile sends to it
  const sockaddr_in to = drone.addr;
  net::Socket out = net::Socket::udp();
  const int fd = out.fd();
  st::Publication p;
  ASSERT_TRUE(p.update(fd, to, kFrame));
  EXPECT_EQ(st::state().published, before + 1);
  ASSERT_TRUE(p.update(fd, to, kFrame));  // the same: nothing new
  EXPECT_EQ(st::state().published, before + 1);
  const std::vector<std::uint8_t> other = {1};
  ASSERT_TRUE(p.update(fd, to, other));  // replaced
  EXPECT_EQ(st::state().published, before + 1);
  p.withdraw();
  EXPECT_EQ(st::state().published, before);

  const std::vector<std::uint8_t> too_long(st::kFrameMax + 1, 0);
  EXPECT_EQ(st::publish(fd, to, too_long), -1);
  EXPECT_EQ(st::publish(-1, to, kFrame), -1);
  std::vector<int> slots;
  for (;;) {
    const int s = st::publish(fd, to, kFrame);
    if (s < 0) break;
    slots.push_back(s);
  }
  EXPECT_EQ(slots.size() + before, st::kSlots);
  st::Publication full;
  EXPECT_FALSE(full.update(fd, to, kFrame));
  for (int s : slots) st::withdraw(s);
  EXPECT_TRUE(full.update(fd, to, kFrame));
  EXPECT_EQ(st::state().published, before + 1);
}

TEST(Stillness, AMovingFrameGoesUntilASignalEndsTheProgram) {
  {
    st::MovingFrame m;
    EXPECT_TRUE(static_cast<bool>(m));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    ::signal(SIGTERM, SIG_DFL);
    static net::Socket out = net::Socket::udp();
    static st::Publication a;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9);
    a.update(out.fd(), to, kFrame, out.keeper());
    // Moving frames under way on another thread while the handler runs: it waits for them at
    // most 50 ms, and the program still ends by the signal.
    std::thread t([] {
      for (;;) st::MovingFrame m;
    });
    t.detach();
    ::kill(::getpid(), SIGTERM);
    ::_exit(9);  // not reached: the signal ends the process as the handler returns
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// keep_armed() puts the handler back over a default the program restored, only while a frame is
// published, and a slot withdrawn twice counts once.
TEST(Stillness, KeepArmedArmsAgainOnlyWhilePublished) {
  Receiver drone;
  net::Socket out = net::Socket::udp();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  auto restore_default = [&] { ASSERT_EQ(::sigaction(SIGTERM, &dfl, nullptr), 0); };

  const int slot = st::publish(out.fd(), drone.addr, kFrame);
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(st::state().term);
  restore_default();
  EXPECT_FALSE(st::state().term);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));  // past the 10 ms between arms
  st::keep_armed();
  EXPECT_TRUE(st::state().term);

  st::withdraw(slot);
  st::withdraw(slot);  // nothing more to take
  restore_default();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  st::keep_armed();
  EXPECT_FALSE(st::state().term);  // nothing published: the default stays

  const int again = st::publish(out.fd(), drone.addr, kFrame);
  ASSERT_GE(again, 0);
  restore_default();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  st::keep_armed();
  EXPECT_TRUE(st::state().term);  // the count came back to one, not zero
  st::withdraw(again);
  restore_default();
}
