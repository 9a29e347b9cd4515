// The guardian's own loop, run by its own program (and by the native tests): plain system
// calls, nothing else of the library.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "tarvik/system/helpers/fd_passing.hpp"
#include "tarvik/system/guardian/guardian.hpp"

namespace tarvik::guardian {

namespace {

// Pauses (ms) before each send of the neutral frames: spread over ~200 ms, so a drone whose
// receive buffer the program's last frames filled still gets a neutral one last.
constexpr long kPauses[] = {0, 5, 25, 50, 100};

void pause_ms(long ms) noexcept {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct Held {
  int fd = -1;
  std::uint32_t ticket = 0;
};
using HeldSlots = std::array<Held, kSlots>;

// The soft descriptor limit raised to the hard one: the program's, inherited at the start, may
// have been low then.
void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// One message from the channel: 1 taken, 0 none now, -1 the channel ended.
int receive(int channel, Table& table, HeldSlots& held) noexcept {
  Message msg{};
  const fd_passing::Received got = fd_passing::receive(channel, &msg, sizeof msg, MSG_DONTWAIT);
  const ssize_t n = got.size;
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  const int fd = got.fd;
  // A descriptor cut off (none left here): the next one may fit under a raised limit.
  if (got.truncated) raise_descriptor_limit();
  if (n != sizeof msg || msg.slot >= kSlots) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  Held& h = held[msg.slot];
  if (msg.op == kHold) {
    if (h.fd >= 0) ::close(h.fd);  // replaced: the table names the new ticket from now on
    h = Held{fd, msg.ticket};
    // Its socket never came: the program hands it over again, or says it is not covered.
    if (fd < 0) table.slots[msg.slot].refused.store(msg.ticket, std::memory_order_release);
  } else {
    if (fd >= 0) ::close(fd);
    if (msg.op == kDrop && h.ticket == msg.ticket) {
      if (h.fd >= 0) ::close(h.fd);
      h = Held{};
    }
  }
  return 1;
}

// Whether the program's process has ended (its pidfd readable, else its pid gone).
bool program_ended(int program_fd, pid_t program) noexcept {
  if (program_fd >= 0) {
    pollfd p{program_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  return ::kill(program, 0) != 0 && errno == ESRCH;
}

// One neutral frame for every moving slot whose socket is here; a socket without room is tried
// again for up to 100 ms.
void send_all(const Table& table, const HeldSlots& held) noexcept {
  std::array<bool, kSlots> pending{};
  for (int tries = 0; tries <= 100; ++tries) {
    bool again = false;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (tries > 0 && !pending[i]) continue;
      pending[i] = false;
      const std::uint32_t w = table.slots[i].word.load(std::memory_order_acquire);
      if (!(w & 1u) || held[i].fd < 0 || held[i].ticket != (w >> 2)) continue;
      const Frame& f = table.slots[i].frames[(w >> 1) & 1u];
      const std::size_t size = std::min<std::size_t>(f.size, kFrameMax);
      const ssize_t r = ::sendto(held[i].fd, f.bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&f.to), sizeof f.to);
      pending[i] = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR);
      again = again || pending[i];
    }
    if (!again) return;
    pause_ms(1);
  }
}

// Waits for the program's `alive` (held by its watching thread for its process's life) on a
// thread of its own: the kernel lets it go as its owner dies (EOWNERDEAD), before it frees the
// program's memory, and this thread then writes one byte to `told`. Let go by the program
// itself (its watcher stopped at a normal end) it says nothing: the pidfd and the channel tell.
struct AliveWait {
  Table* table;
  int told;
};

void* wait_alive(void* arg) noexcept {
  const AliveWait w = *static_cast<AliveWait*>(arg);
  delete static_cast<AliveWait*>(arg);
  const int r = ::pthread_mutex_lock(&w.table->alive);
  if (r == EOWNERDEAD) {
    const char end = 1;
    (void)!::write(w.told, &end, 1);
  } else if (r == 0) {
    ::pthread_mutex_unlock(&w.table->alive);
  }
  return nullptr;
}

// The read end of a pipe written once the program's watching thread has died, or -1 (no such
// thread, or no thread here).
int watch_alive(Table& table) noexcept {
  if (table.watched.load(std::memory_order_acquire) != 1) return -1;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  auto* arg = new (std::nothrow) AliveWait{&table, ends[1]};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (arg && ::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    started = ::pthread_create(&thread, &attr, &wait_alive, arg) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete arg;
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  return ends[0];
}

}  // namespace

int serve(int channel, int table_fd, int program_fd, pid_t program) noexcept {
  // Whatever reaches the guardian too (a terminal's hang-up, a service manager's stop of the
  // whole group) leaves it in place until the program has ended.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(s, SIG_IGN);
  if (program_fd >= 0 && ::fcntl(program_fd, F_GETFD) < 0) program_fd = -1;  // a kernel without pidfds
  if (::chdir("/") != 0) {  // holds no directory of the program's busy
  }
  raise_descriptor_limit();
  // Written only where a hand-over is refused.
  void* m = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, table_fd, 0);
  if (m == MAP_FAILED) return 2;
  ::close(table_fd);
  Table& table = *static_cast<Table*>(m);
  const int alive = watch_alive(table);
  // Up: the program learns this process's pid (the helper that started it has exited).
  const Message hello{kHello, static_cast<std::uint32_t>(::getpid()), 0};
  (void)::send(channel, &hello, sizeof hello, MSG_NOSIGNAL);
  HeldSlots held;
  while (true) {
    // The program's watching thread's death comes first; its pidfd and the channel's end only
    // once its memory is freed.
    pollfd p[3] = {{channel, POLLIN, 0}, {alive, POLLIN, 0}, {program_fd, POLLIN, 0}};
    // Without a pidfd the program's pid is looked at every 20 ms.
    const int r = ::poll(p, program_fd >= 0 ? 3 : 2, program_fd >= 0 ? -1 : 20);
    if (r < 0 && errno != EINTR) return 2;
    if (r > 0 && p[1].revents) break;
    if (program_ended(program_fd, program)) break;
    if (r > 0 && p[0].revents) {
      int got = 0;
      while ((got = receive(channel, table, held)) > 0) {
      }
      // The program's end of the channel closed: its process is ending (its descriptors close
      // before its end is told) or its image is gone (an exec: the library never lets the
      // channel go while it runs). Either way nothing of the program will still the drones.
      if (got < 0) break;
    }
  }
  while (receive(channel, table, held) > 0) {  // what the program handed over before it ended
  }
  for (long pause : kPauses) {
    pause_ms(pause);
    send_all(table, held);
  }
  return 0;
}

}  // namespace tarvik::guardian
