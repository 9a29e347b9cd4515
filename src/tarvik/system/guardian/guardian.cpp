#include "tarvik/system/guardian/guardian.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/system/helpers/fd_passing.hpp"
#include "tarvik/system/helpers/helper_program.hpp"

namespace tarvik::guardian {

namespace {

// This process's guardian. A forked child makes its own (the parent's may have been locked by
// a thread that is not in the child); the parent's is left alone there.
struct Process {
  std::uint64_t epoch = process_epoch();
  std::mutex mutex;
  bool tried = false;   // a start was tried
  bool failed = false;  // the last start failed, or the guardian it started has ended
  bool full_said = false;
  pid_t pid = 0;
  int channel = -1;
  // The table, one for the process's life: a new guardian gets the same one.
  Table* table = nullptr;
  int table_fd = -1;
  std::bitset<kSlots> used;
  std::bitset<kSlots> uncovered;  // of them, the ones the guardian refused twice (said)
  // Of the used slots, the socket and ticket handed over: a new guardian gets them at its start.
  std::array<int, kSlots> fds{};
  std::array<std::uint32_t, kSlots> tickets{};
  // Slots the guardian does not hold (not handed to a new one): the next moving frame hands
  // them over. Read by Slot::holds without the lock.
  std::array<std::atomic<bool>, kSlots> stale{};
  std::uint32_t next_ticket = 1;
  // Drops the channel had no room for (a stopped guardian), sent before the next message; a
  // hold for the slot makes one needless.
  std::bitset<kSlots> owed;
  std::array<std::uint32_t, kSlots> owed_ticket{};
  // Wakes the watcher (its stop).
  int wake = -1;
  OwnedThread watcher;  // last: holds `table->alive`, watches the channel
};
std::atomic<Process*> g_process{nullptr};
// The channel of this process's guardian, its table and the watcher's wake, closed in a forked
// child (no lock there).
std::atomic<int> g_channel{-1};
std::atomic<int> g_table_fd{-1};
std::atomic<int> g_wake{-1};

void close_in_child() noexcept {
  for (std::atomic<int>* fd : {&g_channel, &g_table_fd, &g_wake})
    if (const int was = fd->exchange(-1); was >= 0) ::close(was);
}
const int g_fork_handler = pthread_atfork(nullptr, nullptr, &close_in_child);

Process& here() {
  (void)g_fork_handler;
  Process* now = g_process.load();
  while (!now || forked_since(now->epoch)) {
    auto* fresh = new Process;
    if (g_process.compare_exchange_strong(now, fresh)) return *fresh;
    delete fresh;
  }
  return *now;
}

// Hand-overs of one socket the guardian may refuse before its drone is said not covered.
constexpr unsigned kRefusals = 2;

std::string address_text(const sockaddr_in& to) {
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &to.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(to.sin_port));
}

// How long the guardian may take to say it serves.
constexpr int kHelloWait_ms = 2000;

// The guardian's program has started (its first process reaped); its word that it serves, with
// its pid. An empty text, or why it did not come.
std::string await_hello(Process& p, int channel, pid_t helper) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(helper, &status, 0)) < 0 && errno == EINTR) {
  }
  // ECHILD: reaped by the kernel (SIGCHLD ignored) or by a thread of the program; the word tells.
  if (r == helper && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return WIFEXITED(status) ? "its program ended at its start with status " + std::to_string(WEXITSTATUS(status))
                             : "its program ended at its start by signal " + std::to_string(WTERMSIG(status));
  pollfd w{channel, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&w, 1, kHelloWait_ms)) < 0 && errno == EINTR) {
  }
  Message hello{};
  const ssize_t n = ready > 0 ? ::recv(channel, &hello, sizeof hello, MSG_DONTWAIT) : -1;
  if (n != static_cast<ssize_t>(sizeof hello) || hello.op != kHello || hello.slot == 0)
    return ready > 0 ? "it ended at its start" : "it did not answer";
  p.pid = static_cast<pid_t>(hello.slot);
  return {};
}

// Why the guardian would be this process's own child, or empty. Its first process exits at once
// and the kernel gives the orphan to the nearest child subreaper among its ancestors, else to
// PID 1 of its PID namespace: this process, when it is a subreaper or that PID 1. A program
// waiting for all its children (as a subreaper or a PID 1 does) would then wait for the guardian,
// which waits for the program.
std::string own_child() {
  if (::getpid() == 1)
    return "this process is PID 1 of its PID namespace and adopts every orphan, the guardian too";
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0)
    return "this process is a child subreaper and adopts its orphaned descendants, the guardian too";
  return {};
}

// Lines said while the process's lock is held are written once it is let go: a line may take the
// GIL (a line of the program's own thread), and a thread that holds the GIL may wait for this lock.
thread_local std::vector<std::string> t_said;

void say(std::string line) { t_said.push_back(std::move(line)); }

// The process's lock; what was said under it is written after it is let go.
class Locked {
 public:
  explicit Locked(Process& p) : lock_(p.mutex) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() noexcept(false) {
    lock_.unlock();
    std::vector<std::string> lines;
    lines.swap(t_said);
    for (const std::string& line : lines) {
      try {
        diag::library_line(line);
      } catch (const ForcedUnwind&) {
        throw;
      } catch (...) {
      }
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

enum class Sent { kYes, kFull, kGone };

Sent send_now(int channel, const Message& msg, int fd) {
  while (fd_passing::send(channel, &msg, sizeof msg, fd, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? Sent::kFull : Sent::kGone;
  }
  return Sent::kYes;
}

// One message to the guardian, with `fd` when given, after the drops it is owed; never waits (a
// guardian stopped with its channel full holds up no frame).
Sent send(Process& p, const Message& msg, int fd) {
  for (std::size_t i = 0; i < kSlots && p.owed.any(); ++i) {
    if (!p.owed[i]) continue;
    const Sent r = send_now(p.channel, Message{kDrop, static_cast<std::uint32_t>(i), p.owed_ticket[i]}, -1);
    if (r != Sent::kYes) return r;
    p.owed[i] = false;
  }
  const Sent r = send_now(p.channel, msg, fd);
  if (r == Sent::kYes && msg.op == kHold) p.owed[msg.slot] = false;  // replaced there
  return r;
}

// The process's table, made at the first start and kept: a new guardian gets the same one. Its
// `alive` mutex is made robust and shared with the guardian.
std::string make_table(Process& p) {
  if (p.table) return {};
  int table_fd = move_at_or_above(::memfd_create("tarvik-guardian", MFD_CLOEXEC), kProgramFd + 1);
  if (table_fd < 0) return std::string("no shared memory: ") + std::strerror(errno);
  void* m = MAP_FAILED;
  if (::ftruncate(table_fd, sizeof(Table)) == 0)
    m = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, table_fd, 0);
  if (m == MAP_FAILED) {
    const int e = errno;
    ::close(table_fd);
    return std::string("no shared memory: ") + std::strerror(e);
  }
  ::madvise(m, sizeof(Table), MADV_DONTFORK);  // a forked child never writes the parent's slots
  auto* table = static_cast<Table*>(m);
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int made = ::pthread_mutex_init(&table->alive, &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (made != 0) {
    ::munmap(m, sizeof(Table));
    ::close(table_fd);
    return std::string("no shared lock: ") + std::strerror(made);
  }
  p.table = table;
  p.table_fd = table_fd;
  g_table_fd.store(table_fd);
  return {};
}

// Starts a guardian (p.mutex held, the table made): every used slot's socket is queued on the new
// channel before the guardian's program starts, so it holds them even when this process ends
// while it starts. An empty text, or why it could not.
std::string spawn(Process& p) {
  const std::string program = helper_program(kGuardianProgramName);
  if (program.empty()) return std::string("no helper program ") + kGuardianProgramName + " beside the library";
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return std::string("no channel: ") + std::strerror(errno);
  pair[1] = move_at_or_above(pair[1], kProgramFd + 1);
  if (pair[1] < 0) {
    const int e = errno;
    ::close(pair[0]);
    return std::string("no channel: ") + std::strerror(e);
  }
  // The held sockets, under their tickets (the table names them); one without room waits for
  // the next moving frame (stale).
  for (std::size_t i = 0; i < kSlots; ++i) {
    p.table->slots[i].refused.store(0, std::memory_order_relaxed);  // the ended guardian's word
    const bool handed = p.used[i] && !p.uncovered[i] &&
                        send_now(pair[0], Message{kHold, static_cast<std::uint32_t>(i), p.tickets[i]}, p.fds[i]) ==
                            Sent::kYes;
    p.stale[i].store(p.used[i] && !handed);
  }
  // The program's own process as a descriptor: its end is seen even while a child of the
  // program holds the channel. Close-on-exec as made.
  const int pidfd = move_at_or_above(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)), kProgramFd + 1);
  sigset_t defaults;
  sigfillset(&defaults);
  pid_t pid = -1;
  const int failed =
      pidfd >= 0
          ? spawn_helper(program, "guardian", {{pair[1], kChannelFd}, {p.table_fd, kTableFd}, {pidfd, kProgramFd}},
                         defaults, pid, true)
          : spawn_helper(program, "guardian", {{pair[1], kChannelFd}, {p.table_fd, kTableFd}}, defaults, pid, true);
  ::close(pair[1]);
  if (pidfd >= 0) ::close(pidfd);
  std::string why = failed != 0 ? "the helper program " + program + " cannot start: " + std::strerror(failed)
                                : await_hello(p, pair[0], pid);
  if (!why.empty()) {
    ::close(pair[0]);
    return why;
  }
  p.channel = pair[0];
  p.owed.reset();  // the new guardian holds only what was handed to it
  g_channel.store(pair[0]);
  return {};
}

void watch(Process& p, const OwnedThread& self, std::promise<bool>& holding);

// Starts the watcher once (p.mutex held): it holds the table's `alive` for the process's life.
// Without it (no thread) the guardian learns of the end from the pidfd or the channel, and an
// ended guardian is seen at the next moving frame.
void start_watcher(Process& p) {
  if (p.watcher.joinable() || p.table->watched.load() != 0) return;
  p.wake = move_at_or_above(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), kProgramFd + 1);
  if (p.wake < 0) return;
  g_wake.store(p.wake);
  auto holding = std::make_shared<std::promise<bool>>();
  std::future<bool> held = holding->get_future();
  try {
    p.watcher.start("guardian-watch", [&p, holding] { watch(p, p.watcher, *holding); });
  } catch (const std::exception&) {
    return;
  }
  if (held.get()) p.table->watched.store(1);
}

// Starts a guardian (p.mutex held). An empty text, or why it could not.
std::string start(Process& p) {
  if (std::string why = own_child(); !why.empty()) return why;
  if (std::string why = make_table(p); !why.empty()) return why;
  start_watcher(p);
  return spawn(p);
}

// The guardian of this process, started at the first call (p.mutex held); false when there is
// none (said once).
bool running(Process& p) {
  if (!p.tried) {
    p.tried = true;
    std::string why;
    try {
      why = start(p);
    } catch (const std::exception& e) {
      why = e.what();
    }
    p.failed = !why.empty();
    if (!why.empty())
      say("No guardian for the drones: " + why +
          "; a drone is left still only when the program ends normally, not when it is killed");
  }
  return p.channel >= 0;
}

// Whether the guardian has ended (its end of the channel closed); it never writes after its
// first word, so anything to read is its end.
bool ended(const Process& p) noexcept {
  if (p.channel < 0) return false;
  pollfd w{p.channel, POLLIN, 0};
  return ::poll(&w, 1, 0) > 0 && w.revents != 0;
}

// The guardian has ended (killed, or its channel failed): said once, and a new one takes its
// place at once (p.mutex held). The watcher, which may be polling the closed channel's number,
// is woken: it looks at the channel afresh.
void replace(Process& p) {
  if (p.channel < 0) return;
  g_channel.store(-1);
  ::close(p.channel);
  p.channel = -1;
  if (p.wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(p.wake, &one, sizeof one);
  }
  p.pid = 0;
  std::string why;
  try {
    why = spawn(p);
  } catch (const std::exception& e) {
    why = e.what();
  }
  p.failed = !why.empty();
  if (why.empty()) {
    say("The guardian of the drones has ended: a new one has taken its place");
  } else {
    say("The guardian of the drones has ended and no new one can start: " + why +
        "; a drone is left still only when the program ends normally, not when it is killed");
  }
}

// The watcher's body: holds `alive` (told through `holding`), then watches the guardian's
// channel until its stop; an ended guardian is replaced at once. Lets `alive` go as it stops.
void watch(Process& p, const OwnedThread& self, std::promise<bool>& holding) {
  const bool held = ::pthread_mutex_lock(&p.table->alive) == 0;
  holding.set_value(held);
  if (!held) return;
  while (!self.stop_requested()) {
    int channel = -1;
    {
      Locked lock(p);
      channel = p.channel;
    }
    pollfd w[2] = {{p.wake, POLLIN, 0}, {channel, POLLIN, 0}};
    const int r = ::poll(w, channel >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) break;
    if (w[0].revents) {
      std::uint64_t n = 0;
      (void)!::read(p.wake, &n, sizeof n);
    }
    if (channel >= 0 && w[1].revents) {
      Locked lock(p);
      try {
        if (ended(p)) replace(p);  // the channel of now (its number may be a new one's)
      } catch (const std::exception&) {
        // Never out of this loop but by a stop: the thread's end would tell the guardian the
        // program has ended.
      }
    }
  }
  ::pthread_mutex_unlock(&p.table->alive);  // a stop, not an end: the guardian waits on
}

// At the process's end (exit()): the watcher is stopped and joined; it lets `alive` go as a
// stop, and the guardian learns of the end from the pidfd or the channel.
struct WatcherAtExit {
  ~WatcherAtExit() {
    Process* p = g_process.load();
    if (!p || forked_since(p->epoch) || !p->watcher.joinable()) return;
    p->watcher.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(p->wake, &one, sizeof one);
    p->watcher.join();
  }
} g_watcher_at_exit;

}  // namespace

bool Slot::refused() const noexcept {
  return index_ >= 0 && table_ && table_->slots[index_].refused.load(std::memory_order_acquire) == ticket_;
}

bool Slot::holds(int fd, const sockaddr_in& to) const noexcept {
  const Process* p = g_process.load();
  return index_ >= 0 && !forked_since(epoch_) && p && g_channel.load() >= 0 && !p->stale[index_].load() &&
         fd == fd_ && to.sin_addr.s_addr == to_.sin_addr.s_addr && to.sin_port == to_.sin_port &&
         (uncovered_ || !refused());
}

bool Slot::hold(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame) {
  if (fd < 0 || frame.empty() || frame.size() > kFrameMax) return false;
  if (index_ >= 0 && forked_since(epoch_)) {
    index_ = -1;  // the parent's slot: this process starts afresh
    moving_ = false;
  }
  Process& p = here();
  Locked lock(p);
  if (ended(p)) replace(p);
  if (!running(p)) return false;
  const bool stale = index_ >= 0 && p.stale[index_].load();  // not held by this guardian
  if (index_ < 0 || fd != fd_ || stale) {
    if (index_ >= 0) p.uncovered[static_cast<std::size_t>(index_)] = false;
    uncovered_ = false;  // a new socket, or a new guardian
  } else if (uncovered_) {
    return false;
  } else if (refused() && refusals_ + 1 >= kRefusals) {
    // Refused again (no descriptor left to the guardian): said once, never handed over again.
    uncovered_ = true;
    p.uncovered[static_cast<std::size_t>(index_)] = true;
    say("The guardian of the drones could not take the link to the drone at " + address_text(to) +
        " (no descriptor left to it): that drone is left still only when the program ends normally, "
        "not when it is killed");
    return false;
  }
  if (index_ < 0 || fd != fd_ || stale || refused()) {
    const bool again = index_ >= 0 && fd == fd_ && !stale;  // refused: handed over once more
    int index = index_;
    if (index < 0) {
      for (std::size_t i = 0; i < kSlots && index < 0; ++i)
        if (!p.used[i]) index = static_cast<int>(i);
      if (index < 0) {
        if (!p.full_said)
          say("The guardian of the drones holds at most " + std::to_string(kSlots) +
              " moving links: a further one is left still only when the program ends normally");
        p.full_said = true;
        return false;
      }
    }
    const std::uint32_t ticket = p.next_ticket;
    p.next_ticket = p.next_ticket >= (1u << 30) - 1 ? 1 : p.next_ticket + 1;
    // Handed over before the table names it: a ticket in the table is always at the guardian.
    const Sent sent = send(p, Message{kHold, static_cast<std::uint32_t>(index), ticket}, fd);
    if (sent != Sent::kYes) {
      if (sent == Sent::kGone) replace(p);  // the next moving frame hands it to the new one
      return false;  // a full channel: the next moving frame hands it over
    }
    p.used[static_cast<std::size_t>(index)] = true;
    p.fds[static_cast<std::size_t>(index)] = fd;
    p.tickets[static_cast<std::size_t>(index)] = ticket;
    p.stale[static_cast<std::size_t>(index)].store(false);
    refusals_ = again ? refusals_ + 1 : 0;
    index_ = index;
    ticket_ = ticket;
    fd_ = fd;
    epoch_ = process_epoch();
    table_ = p.table;
  }
  // Written into the frame that is not current, then made current with the word.
  TableSlot& s = table_->slots[index_];
  const unsigned next = frame_ ^ 1u;
  Frame& f = s.frames[next];
  f.to = to;
  f.size = static_cast<std::uint32_t>(frame.size());
  std::memcpy(f.bytes, frame.data(), frame.size());
  frame_ = next;
  to_ = to;
  store();
  return true;
}

void Slot::store() noexcept {
  if (!table_ || index_ < 0) return;
  table_->slots[index_].word.store((ticket_ << 2) | (frame_ << 1) | (moving_ ? 1u : 0u), std::memory_order_release);
}

void Slot::set_moving(bool moving) noexcept {
  if (index_ < 0 || forked_since(epoch_)) return;
  if (moving) {
    // The watcher replaces an ended guardian at once; a process without one (its thread could
    // not start) looks before each moving frame.
    Process* p = g_process.load();
    if (p && !forked_since(p->epoch) && g_channel.load() >= 0 && !p->watcher.running()) {
      Locked lock(*p);
      if (ended(*p)) {
        try {
          replace(*p);
        } catch (...) {
        }
      }
    }
  }
  if (moving == moving_) return;
  moving_ = moving;
  store();
}

void Slot::release() noexcept {
  if (index_ < 0) return;
  const int index = index_;
  index_ = -1;
  moving_ = false;
  if (forked_since(epoch_)) return;  // the parent's
  if (table_) table_->slots[index].word.store(0, std::memory_order_release);
  Process* p = g_process.load();
  if (!p || forked_since(p->epoch)) return;
  Locked lock(*p);
  const auto i = static_cast<std::size_t>(index);
  p->used[i] = false;
  p->uncovered[i] = false;
  p->fds[i] = -1;
  const bool stale = p->stale[i].exchange(false);
  if (p->channel < 0 || stale) return;  // not at the guardian
  const Sent sent = send(*p, Message{kDrop, static_cast<std::uint32_t>(index), ticket_}, -1);
  if (sent == Sent::kFull) {
    p->owed[i] = true;
    p->owed_ticket[i] = ticket_;
  }
  // Gone: the watcher replaces it (without this slot), or the next moving frame does.
}

State state() noexcept {
  State st;
  Process* p = g_process.load();
  if (!p || forked_since(p->epoch)) return st;
  Locked lock(*p);
  st.pid = p->channel >= 0 ? p->pid : 0;
  st.failed = p->failed;
  for (std::size_t i = 0; i < kSlots && p->table; ++i) {
    if (!p->used[i]) continue;
    if (p->uncovered[i]) {
      ++st.uncovered;
      continue;
    }
    ++st.held;
    if (p->table->slots[i].word.load(std::memory_order_acquire) & 1u) ++st.moving;
  }
  return st;
}

}  // namespace tarvik::guardian
