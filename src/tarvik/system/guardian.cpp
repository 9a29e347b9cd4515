#include "tarvik/system/guardian.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/system/fd_passing.hpp"
#include "tarvik/system/helper_program.hpp"

namespace tarvik::guardian {

namespace {

// This process's guardian. A forked child makes its own (the parent's may have been locked by
// a thread that is not in the child); the parent's is left alone there.
struct Process {
  std::uint64_t epoch = process_epoch();
  std::mutex mutex;
  bool tried = false;  // a start was tried (once per process)
  bool full_said = false;
  pid_t pid = 0;
  int channel = -1;
  Table* table = nullptr;
  std::bitset<kSlots> used;
  std::uint32_t next_ticket = 1;
};
std::atomic<Process*> g_process{nullptr};
// The channel of this process's guardian, closed in a forked child (no lock there).
std::atomic<int> g_channel{-1};

void close_in_child() noexcept {
  const int fd = g_channel.exchange(-1);
  if (fd >= 0) ::close(fd);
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

// Starts the guardian (p.mutex held). An empty text, or why it could not.
std::string start(Process& p) {
  const std::string program = helper_program();
  if (program.empty()) return std::string("no helper program ") + kHelperProgramName + " beside the library";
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
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    const int e = errno;
    ::munmap(m, sizeof(Table));
    ::close(table_fd);
    return std::string("no channel: ") + std::strerror(e);
  }
  pair[1] = move_at_or_above(pair[1], kProgramFd + 1);
  if (pair[1] < 0) {
    const int e = errno;
    ::close(pair[0]);
    ::munmap(m, sizeof(Table));
    ::close(table_fd);
    return std::string("no channel: ") + std::strerror(e);
  }
  // The program's own process as a descriptor: its end is seen even while a child of the
  // program holds the channel. Close-on-exec as made.
  const int pidfd = move_at_or_above(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)), kProgramFd + 1);
  sigset_t defaults;
  sigfillset(&defaults);
  pid_t pid = -1;
  const int failed =
      pidfd >= 0
          ? spawn_helper(program, "guardian", {{pair[1], kChannelFd}, {table_fd, kTableFd}, {pidfd, kProgramFd}}, defaults, pid)
          : spawn_helper(program, "guardian", {{pair[1], kChannelFd}, {table_fd, kTableFd}}, defaults, pid);
  ::close(pair[1]);
  ::close(table_fd);  // the mapping stays
  if (pidfd >= 0) ::close(pidfd);
  if (failed != 0) {
    ::close(pair[0]);
    ::munmap(m, sizeof(Table));
    return "the helper program " + program + " cannot start: " + std::strerror(failed);
  }
  p.pid = pid;
  p.channel = pair[0];
  p.table = static_cast<Table*>(m);
  g_channel.store(pair[0]);
  return {};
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
    if (!why.empty())
      diag::line("No guardian for the drones: " + why +
                 "; a drone is left still only when the program ends normally");
  }
  return p.channel >= 0;
}

// One message to the guardian, with `fd` when given. False when the guardian has gone.
bool send(Process& p, const Message& msg, int fd) {
  // The guardian reads at once; a full channel for a second is a guardian that stopped.
  for (int tries = 0; tries < 1000; ++tries) {
    if (fd_passing::send(p.channel, &msg, sizeof msg, fd, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void lost(Process& p) {
  if (p.channel < 0) return;
  diag::line("The guardian of the drones has ended: a drone is left still only when the program ends normally");
  g_channel.store(-1);
  ::close(p.channel);
  p.channel = -1;
  ::waitpid(p.pid, nullptr, WNOHANG);  // no zombie of it while the program lives on
}

}  // namespace

bool Slot::holds(int fd, const sockaddr_in& to) const noexcept {
  return index_ >= 0 && !forked_since(epoch_) && fd == fd_ && to.sin_addr.s_addr == to_.sin_addr.s_addr &&
         to.sin_port == to_.sin_port;
}

bool Slot::hold(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame) {
  if (fd < 0 || frame.empty() || frame.size() > kFrameMax) return false;
  if (index_ >= 0 && forked_since(epoch_)) {
    index_ = -1;  // the parent's slot: this process starts afresh
    moving_ = false;
  }
  Process& p = here();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!running(p)) return false;
  if (index_ < 0 || fd != fd_) {
    int index = index_;
    if (index < 0) {
      for (std::size_t i = 0; i < kSlots && index < 0; ++i)
        if (!p.used[i]) index = static_cast<int>(i);
      if (index < 0) {
        if (!p.full_said)
          diag::line("The guardian of the drones holds at most " + std::to_string(kSlots) +
                     " moving links: a further one is left still only when the program ends normally");
        p.full_said = true;
        return false;
      }
    }
    const std::uint32_t ticket = p.next_ticket;
    p.next_ticket = p.next_ticket >= (1u << 30) - 1 ? 1 : p.next_ticket + 1;
    // Handed over before the table names it: a ticket in the table is always at the guardian.
    if (!send(p, Message{kHold, static_cast<std::uint32_t>(index), ticket}, fd)) {
      lost(p);
      return false;
    }
    p.used[static_cast<std::size_t>(index)] = true;
    index_ = index;
    ticket_ = ticket;
    fd_ = fd;
    epoch_ = process_epoch();
  }
  // Written into the frame that is not current, then made current with the word.
  TableSlot& s = p.table->slots[index_];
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
  Process* p = g_process.load();
  if (!p || !p->table || index_ < 0) return;
  p->table->slots[index_].word.store((ticket_ << 2) | (frame_ << 1) | (moving_ ? 1u : 0u), std::memory_order_release);
}

void Slot::set_moving(bool moving) noexcept {
  if (moving == moving_ || index_ < 0 || forked_since(epoch_)) return;
  moving_ = moving;
  store();
}

void Slot::release() noexcept {
  if (index_ < 0) return;
  const int index = index_;
  index_ = -1;
  moving_ = false;
  if (forked_since(epoch_)) return;  // the parent's
  Process* p = g_process.load();
  if (!p || forked_since(p->epoch)) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  if (p->table) p->table->slots[index].word.store(0, std::memory_order_release);
  p->used[static_cast<std::size_t>(index)] = false;
  if (p->channel >= 0 && !send(*p, Message{kDrop, static_cast<std::uint32_t>(index), ticket_}, -1)) lost(*p);
}

State state() noexcept {
  State st;
  Process* p = g_process.load();
  if (!p || forked_since(p->epoch)) return st;
  std::lock_guard<std::mutex> lock(p->mutex);
  st.pid = p->channel >= 0 ? p->pid : 0;
  st.failed = p->tried && p->channel < 0;
  for (std::size_t i = 0; i < kSlots && p->table; ++i) {
    if (!p->used[i]) continue;
    ++st.held;
    if (p->table->slots[i].word.load(std::memory_order_acquire) & 1u) ++st.moving;
  }
  return st;
}

}  // namespace tarvik::guardian
