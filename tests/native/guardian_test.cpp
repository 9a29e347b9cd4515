// The guardian's own loop: the table's slots, the sockets handed over, what it sends once the
// watched process has ended, and when it sends nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/system/helpers/fd_passing.hpp"
#include "tarvik/system/guardian/guardian.hpp"
#include "tarvik/system/net/net.hpp"

namespace g = tarvik::guardian;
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
  struct Got {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port;
  };
  // Every datagram that arrives within `ms` of the last one.
  std::vector<Got> take(int ms = 400) {
    std::vector<Got> got;
    pollfd p{sock.fd(), POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      std::array<std::uint8_t, 256> buf;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      got.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), ntohs(from.sin_port)});
    }
    return got;
  }
};

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The program's side by hand: a table, a channel, a process standing for the program and a
// guardian (a forked child running serve) watching it.
// With `watched`, a thread of the program holds the table's `alive` (as the library's watcher
// does) until a byte on `let_go` ends that thread, its process living on: 'x' ends it holding the
// lock (the kernel lets it go), 'u' lets it go first (the watcher stopped at exit()).
struct Rig {
  g::Table* table = nullptr;
  int channel = -1;
  int let_go = -1;
  pid_t program = -1, guardian = -1;

  explicit Rig(bool watched = false) {
    const int table_fd = ::memfd_create("guardian-test", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(table_fd, sizeof(g::Table)), 0);
    table = static_cast<g::Table*>(::mmap(nullptr, sizeof(g::Table), PROT_READ | PROT_WRITE, MAP_SHARED, table_fd, 0));
    int told[2] = {-1, -1}, end[2] = {-1, -1};
    if (watched) {
      pthread_mutexattr_t attr;
      ::pthread_mutexattr_init(&attr);
      ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      EXPECT_EQ(::pthread_mutex_init(&table->alive, &attr), 0);
      EXPECT_EQ(::pipe(told), 0);
      EXPECT_EQ(::pipe(end), 0);
    }
    program = ::fork();
    if (program == 0) {
      ::alarm(10);
      if (watched) {
        std::thread([&] {
          ::pthread_mutex_lock(&table->alive);
          table->watched.store(1);
          (void)!::write(told[1], "x", 1);
          char c = 0;
          (void)!::read(end[0], &c, 1);
          if (c == 'u') ::pthread_mutex_unlock(&table->alive);
        }).detach();
      }
      for (;;) ::pause();
    }
    if (watched) {
      char c;
      EXPECT_EQ(::read(told[0], &c, 1), 1);  // held before the guardian starts
      ::close(told[0]);
      ::close(told[1]);
      ::close(end[0]);
      let_go = end[1];
    }
    int pair[2];  // made after the program's fork: no copy of the test's end there
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    guardian = ::fork();
    if (guardian == 0) {
      ::alarm(10);
      ::close(pair[0]);
      ::_exit(g::serve(pair[1], table_fd, pidfd, program));
    }
    ::close(pair[1]);
    ::close(table_fd);
    if (pidfd >= 0) ::close(pidfd);
    channel = pair[0];
  }
  ~Rig() {
    if (program > 0) end_program();
    if (guardian > 0) ::kill(guardian, SIGKILL), ::waitpid(guardian, nullptr, 0);
    if (channel >= 0) ::close(channel);
    if (let_go >= 0) ::close(let_go);
    ::munmap(table, sizeof(g::Table));
  }

  void send(const g::Message& msg, int fd) {
    ASSERT_EQ(tarvik::fd_passing::send(channel, &msg, sizeof msg, fd, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof msg));
  }
  // Hands `fd` over for slot `i` and writes its frame (`which` of the two) with the word.
  void hold(std::uint32_t i, std::uint32_t ticket, int fd, const sockaddr_in& to, const std::vector<std::uint8_t>& frame,
            bool moving, unsigned which = 0) {
    if (fd >= 0) send(g::Message{g::kHold, i, ticket}, fd);
    g::Frame& f = table->slots[i].frames[which];
    f.to = to;
    f.size = static_cast<std::uint32_t>(frame.size());
    std::memcpy(f.bytes, frame.data(), frame.size());
    table->slots[i].word.store((ticket << 2) | (which << 1) | (moving ? 1u : 0u));
  }
  // Waits for the guardian's first word: it serves from then on.
  void await_hello() {
    g::Message hello{};
    pollfd w{channel, POLLIN, 0};
    ASSERT_EQ(::poll(&w, 1, 5000), 1);
    ASSERT_EQ(::recv(channel, &hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
    ASSERT_EQ(hello.op, g::kHello);
  }
  // The guardian's lowest free descriptor number.
  int lowest_free() const {
    std::set<int> open;
    const std::string dir = "/proc/" + std::to_string(guardian) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
      ::closedir(d);
    }
    int free = 0;
    while (open.count(free)) ++free;
    return free;
  }
  // The guardian's (soft, hard) descriptor limit.
  std::pair<rlim_t, rlim_t> descriptor_limit() const {
    rlimit l{};
    EXPECT_EQ(::prlimit(guardian, RLIMIT_NOFILE, nullptr, &l), 0);
    return {l.rlim_cur, l.rlim_max};
  }
  // The guardian's soft limit lowered so that one more descriptor fits; its hard one too.
  void room_for_one(bool hard_too) const {
    const rlim_t room = static_cast<rlim_t>(lowest_free()) + 1;
    const rlimit low{room, hard_too ? room : descriptor_limit().second};
    ASSERT_EQ(::prlimit(guardian, RLIMIT_NOFILE, &low, nullptr), 0);
  }
  // Whether the guardian marks `ticket` of slot `i` refused within a second.
  bool refused(std::uint32_t i, std::uint32_t ticket) const {
    for (int waited = 0; waited < 1000; ++waited) {
      if (table->slots[i].refused.load() == ticket) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void end_program() {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    program = -1;
  }
  // The guardian's exit status (-1 when it did not end within `bound`).
  int guardian_status(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(guardian, &status, WNOHANG) == guardian) {
        guardian = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
};

const std::vector<std::uint8_t> kA = {0xfd, 1, 1}, kB = {0xfd, 2, 2}, kC = {0xfd, 3, 3}, kD = {0xfd, 4, 4};

std::size_t count(const std::vector<Receiver::Got>& got, const std::vector<std::uint8_t>& frame) {
  std::size_t n = 0;
  for (const auto& d : got) n += d.bytes == frame;
  return n;
}

// Only `frame` reaches the drone, five times over ~200 ms, then the guardian exits.
void expect_only_stilled(Receiver& drone, Rig& rig, const std::vector<std::uint8_t>& frame) {
  const auto got = drone.take();
  EXPECT_EQ(count(got, frame), 5u);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(rig.guardian_status(std::chrono::milliseconds(1000)), 0);
}

}  // namespace

TEST(Guardian, TheDeathOfTheThreadHoldingAliveIsTheProgramsEndBeforeItsProcessIsGone) {
  Receiver drone;
  net::Socket a = net::Socket::udp();
  Rig rig(true);
  rig.await_hello();
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  EXPECT_TRUE(drone.take(200).empty());  // nothing while the thread holds it
  ASSERT_EQ(::write(rig.let_go, "x", 1), 1);
  const auto got = drone.take();
  EXPECT_EQ(count(got, kA), 5u);
  EXPECT_EQ(::kill(rig.program, 0), 0);  // its process still runs: the lock told, not the pidfd
  EXPECT_EQ(rig.guardian_status(std::chrono::milliseconds(1000)), 0);
}

TEST(Guardian, AliveLetGoPlainlyIsNoEndTheProgramsProcessStillTells) {
  Receiver drone;
  net::Socket a = net::Socket::udp();
  Rig rig(true);
  rig.await_hello();
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  ASSERT_EQ(::write(rig.let_go, "u", 1), 1);
  EXPECT_TRUE(drone.take(300).empty());  // its process lives: nothing sent
  rig.end_program();
  EXPECT_EQ(count(drone.take(), kA), 5u);
  EXPECT_EQ(rig.guardian_status(std::chrono::milliseconds(1000)), 0);
}

TEST(Guardian, EveryMovingSlotIsStilledFromItsOwnSocketOnceTheProgramHasEnded) {
  Receiver drone;
  net::Socket a = net::Socket::udp(), b = net::Socket::udp(), c = net::Socket::udp(), d = net::Socket::udp();
  Rig rig;
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  rig.hold(7, 2, b.fd(), drone.addr, kB, true);
  rig.hold(3, 3, c.fd(), drone.addr, kC, false);  // its last frame was neutral
  rig.hold(9, 4, d.fd(), drone.addr, kD, true);
  rig.table->slots[9].word.store(0);  // released: the link stopped
  rig.send(g::Message{g::kDrop, 9, 4}, -1);
  // The sockets' own ports, fixed by a first send from the program's side.
  for (net::Socket* s : {&a, &b}) ASSERT_EQ(::sendto(s->fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&drone.addr), sizeof drone.addr), 1);
  drone.take(100);
  EXPECT_TRUE(drone.take(200).empty());  // nothing while the program lives
  rig.end_program();
  const auto got = drone.take();
  EXPECT_EQ(count(got, kA), 5u);  // spread over ~200 ms
  EXPECT_EQ(count(got, kB), 5u);
  EXPECT_EQ(got.size(), 10u);
  for (const auto& x : got) EXPECT_EQ(x.from_port, local_port(x.bytes == kA ? a.fd() : b.fd()));
  EXPECT_EQ(rig.guardian_status(std::chrono::milliseconds(1000)), 0);
}

TEST(Guardian, TheCurrentFrameIsSentAndAHandOverNeverNamedIsNot) {
  Receiver drone;
  net::Socket a = net::Socket::udp(), b = net::Socket::udp();
  Rig rig;
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  rig.hold(0, 1, -1, drone.addr, kB, true, 1);  // a new frame, made current with the word
  // A socket handed over whose ticket the table never named (the program ended in between).
  rig.send(g::Message{g::kHold, 1, 5}, b.fd());
  rig.table->slots[1].word.store((4u << 2) | 1u);
  rig.end_program();
  expect_only_stilled(drone, rig, kB);
}

TEST(Guardian, AChannelEndedWhileTheProcessLivesOnStillsTheDronesAtOnce) {
  // The program's image is gone (an exec): nothing of it will still the drones.
  Receiver drone;
  net::Socket a = net::Socket::udp(), b = net::Socket::udp();
  Rig rig;
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  rig.hold(1, 2, b.fd(), drone.addr, kB, false);
  ::close(rig.channel);
  rig.channel = -1;
  expect_only_stilled(drone, rig, kA);
}

TEST(Guardian, ItsFirstWordIsItsPid) {
  Rig rig;
  g::Message hello{};
  pollfd w{rig.channel, POLLIN, 0};
  ASSERT_EQ(::poll(&w, 1, 5000), 1);
  ASSERT_EQ(::recv(rig.channel, &hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
  EXPECT_EQ(hello.op, g::kHello);
  EXPECT_EQ(static_cast<pid_t>(hello.slot), rig.guardian);
}

TEST(Guardian, WithoutTheHelperProgramASlotRefusesAndSaysSoOnce) {
  // The test program has no helper program beside it.
  Receiver drone;
  net::Socket a = net::Socket::udp();
  g::Slot one, two;
  EXPECT_FALSE(one.hold(a.fd(), drone.addr, kA));
  EXPECT_FALSE(two.hold(a.fd(), drone.addr, kA));
  const g::State st = g::state();
  EXPECT_TRUE(st.failed);
  EXPECT_EQ(st.pid, 0);
  EXPECT_EQ(st.held, 0u);
}

TEST(Guardian, ItsSoftDescriptorLimitIsRaisedToTheHardOneAtItsStart) {
  // The program's limit of the moment, inherited, may be low (raised by the program after).
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 256) GTEST_SKIP() << "a hard descriptor limit too low to lower the soft one under";
  rlimit low = mine;
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Rig rig;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  rig.await_hello();
  EXPECT_EQ(rig.descriptor_limit(), std::make_pair(mine.rlim_max, mine.rlim_max));
}

TEST(Guardian, ASocketThatDoesNotFitIsMarkedRefusedAndNeverSent) {
  // Room for one more descriptor, its hard limit too: the second socket is cut off.
  Receiver drone;
  net::Socket a = net::Socket::udp(), b = net::Socket::udp();
  Rig rig;
  rig.await_hello();
  rig.room_for_one(true);
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  rig.hold(1, 2, b.fd(), drone.addr, kB, true);
  ASSERT_TRUE(rig.refused(1, 2));
  EXPECT_EQ(rig.table->slots[0].refused.load(), 0u);
  rig.end_program();
  expect_only_stilled(drone, rig, kA);
}

TEST(Guardian, ASocketCutOffUnderALowSoftLimitRaisesItAndTheNextHandOverIsTaken) {
  Receiver drone;
  net::Socket a = net::Socket::udp(), b = net::Socket::udp(), c = net::Socket::udp();
  Rig rig;
  rig.await_hello();
  const rlim_t hard = rig.descriptor_limit().second;
  rig.room_for_one(false);
  rig.hold(0, 1, a.fd(), drone.addr, kA, true);
  rig.hold(1, 2, b.fd(), drone.addr, kB, true);
  ASSERT_TRUE(rig.refused(1, 2));
  EXPECT_EQ(rig.descriptor_limit(), std::make_pair(hard, hard));
  rig.hold(1, 3, b.fd(), drone.addr, kB, true);  // handed over again, as the program does
  rig.hold(2, 4, c.fd(), drone.addr, kC, true);
  rig.end_program();
  const auto got = drone.take();
  EXPECT_EQ(count(got, kA), 5u);
  EXPECT_EQ(count(got, kB), 5u);
  EXPECT_EQ(count(got, kC), 5u);
  EXPECT_EQ(rig.table->slots[1].refused.load(), 2u);  // the refused ticket stays named, no later one
  EXPECT_EQ(rig.table->slots[2].refused.load(), 0u);
  EXPECT_EQ(rig.guardian_status(std::chrono::milliseconds(1000)), 0);
}
