#include "tarvik/system/stillness.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "tarvik/core/fork_epoch.hpp"

namespace tarvik::stillness {

namespace {

// A slot's state word: published, claimed by a publisher that is filling it in, and the count
// of signal handlers reading it (the low bits). Free is 0.
constexpr std::uint32_t kPublished = 1u << 31;
constexpr std::uint32_t kClaimed = 1u << 30;
constexpr std::uint32_t kReaders = kClaimed - 1;

struct Slot {
  std::atomic<std::uint32_t> state{0};
  int fd = -1;
  pid_t pid = 0;  // the process that published it: a forked child never sends it
  sockaddr_in to{};
  std::size_t size = 0;
  std::uint8_t frame[kFrameMax]{};
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

Slot g_slots[kSlots];
std::atomic<bool> g_ending{false};  // a handler is leaving the drones still: no moving frame now
std::atomic<int> g_moving{0};       // moving frames on their way
std::atomic<int> g_published{0};    // slots this process published

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
// Pauses (ms) before each further send of the neutral frames in the handler.
constexpr long kRepeatPauses[] = {5, 25, 50, 100};

void pause_ms(long ms) noexcept {
  timespec ts{0, ms * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Sends slot `i`'s frame when it is published by this process. True when it is done with
// (sent, failed for good, or not there); false when the socket had no room (try again).
bool send_slot(std::size_t i, pid_t me) noexcept {
  Slot& s = g_slots[i];
  std::uint32_t v = s.state.load(std::memory_order_acquire);
  for (;;) {
    if (!(v & kPublished)) return true;
    if (s.state.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) break;
  }
  bool done = true;
  if (s.pid == me) {
    const ssize_t r = ::sendto(s.fd, s.frame, s.size, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to);
    done = r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR);
  }
  s.state.fetch_sub(1, std::memory_order_acq_rel);
  return done;
}

// One frame to every published slot; a socket without room is tried again for up to 100 ms.
// True when anything was published.
bool send_all(pid_t me) noexcept {
  bool pending[kSlots];
  bool any = false;
  for (std::size_t i = 0; i < kSlots; ++i) {
    any = any || (g_slots[i].state.load(std::memory_order_acquire) & kPublished);
    pending[i] = !send_slot(i, me);
  }
  for (int tries = 0; tries < 100 && std::find(pending, pending + kSlots, true) != pending + kSlots; ++tries) {
    pause_ms(1);
    for (std::size_t i = 0; i < kSlots; ++i)
      if (pending[i]) pending[i] = !send_slot(i, me);
  }
  return any;
}

void on_signal(int sig) {
  const int saved = errno;
  g_ending.store(true);
  const pid_t me = ::getpid();
  if (send_all(me)) {
    // Again after the moving frames under way (at most 50 ms: this thread may be one of their
    // senders), then spaced over ~200 ms: a drone whose receive buffer a flood of frames
    // filled drops the first ones, and the last frame it gets is the neutral one.
    for (int i = 0; i < 50 && g_moving.load() > 0; ++i) pause_ms(1);
    for (long pause : kRepeatPauses) {
      pause_ms(pause);
      send_all(me);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered as the handler returns: the program ends by the signal
  errno = saved;
}

bool ours(const struct sigaction& a) noexcept { return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == &on_signal; }
bool at_default(const struct sigaction& a) noexcept { return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL; }

// A forked child starts with an empty table: the slots are the parent's.
void after_fork_in_child() noexcept {
  for (Slot& s : g_slots) s.state.store(0);
  g_moving.store(0);
  g_published.store(0);
  g_ending.store(false);
}
const int g_fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

void arm() noexcept {
  (void)g_fork_handler;
  for (int sig : kSignals) {
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) != 0 || ours(cur) || !at_default(cur)) continue;
    struct sigaction act {};
    act.sa_handler = &on_signal;
    sigemptyset(&act.sa_mask);
    for (int s : kSignals) sigaddset(&act.sa_mask, s);
    act.sa_flags = SA_RESTART;
    struct sigaction prev {};
    if (::sigaction(sig, &act, &prev) != 0) continue;
    // The program installed its own meanwhile: it stays.
    if (!at_default(prev) && !ours(prev)) ::sigaction(sig, &prev, nullptr);
  }
}

void keep_armed() noexcept {
  static std::atomic<std::int64_t> last_ns{0};
  if (g_published.load(std::memory_order_relaxed) <= 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  std::int64_t last = last_ns.load(std::memory_order_relaxed);
  if (ns - last < 10000000 || !last_ns.compare_exchange_strong(last, ns)) return;
  arm();
}

int publish(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame) noexcept {
  if (fd < 0 || frame.empty() || frame.size() > kFrameMax) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    std::uint32_t expected = 0;
    if (!s.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) continue;
    s.fd = fd;
    s.pid = ::getpid();
    s.to = to;
    s.size = frame.size();
    std::memcpy(s.frame, frame.data(), frame.size());
    s.state.store(kPublished, std::memory_order_release);
    g_published.fetch_add(1);
    arm();
    return static_cast<int>(i);
  }
  return -1;
}

void withdraw(int slot) noexcept {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kSlots) return;
  Slot& s = g_slots[slot];
  const std::uint32_t was = s.state.fetch_and(~kPublished, std::memory_order_acq_rel);
  // A handler reading it sends at most a few datagrams without waiting: it is soon done.
  while (s.state.load(std::memory_order_acquire) & kReaders) sched_yield();
  s.state.store(0, std::memory_order_release);
  if (was & kPublished) g_published.fetch_sub(1);
}

bool Publication::update(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame,
                         std::shared_ptr<const void> keeper) {
  if (slot_ >= 0 && forked_since(epoch_)) return false;  // the parent's entry
  if (same(fd, to) && std::equal(frame.begin(), frame.end(), frame_.begin(), frame_.end()))
    return true;
  const int slot = publish(fd, to, frame);
  if (slot < 0) return false;
  const int old = slot_;
  std::shared_ptr<const void> old_keeper = std::move(keeper_);
  slot_ = slot;
  fd_ = fd;
  to_ = to;
  frame_.assign(frame.begin(), frame.end());
  keeper_ = std::move(keeper);
  epoch_ = process_epoch();
  stillness::withdraw(old);  // the new one is in: a signal now finds one or both
  return true;
}

bool Publication::same(int fd, const sockaddr_in& to) const noexcept {
  return slot_ >= 0 && fd == fd_ && to.sin_addr.s_addr == to_.sin_addr.s_addr && to.sin_port == to_.sin_port;
}

void Publication::withdraw() noexcept {
  if (slot_ < 0) return;
  if (!forked_since(epoch_)) stillness::withdraw(slot_);
  slot_ = -1;
  keeper_.reset();  // the descriptor may close now
}

MovingFrame::MovingFrame() noexcept {
  g_moving.fetch_add(1);
  go_ = !g_ending.load();
}

MovingFrame::~MovingFrame() { g_moving.fetch_sub(1); }

State state() noexcept {
  State st;
  const pid_t me = ::getpid();
  for (Slot& s : g_slots)
    if ((s.state.load(std::memory_order_acquire) & kPublished) && s.pid == me) ++st.published;
  bool* flags[] = {&st.term, &st.hup, &st.quit};
  for (int i = 0; i < 3; ++i) {
    struct sigaction cur {};
    *flags[i] = ::sigaction(kSignals[i], nullptr, &cur) == 0 && ours(cur);
  }
  return st;
}

}  // namespace tarvik::stillness
