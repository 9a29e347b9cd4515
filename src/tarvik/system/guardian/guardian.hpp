// The guardian: a process outside the program that leaves its moving drones still whatever ends
// the program's process (SIGKILL, a crash, any signal, os._exit). Its start, table, channel,
// watcher and limits: docs/dev/ending.md#the-guardian.
//
//   guardian::Slot slot;                        // a member of the link
//   if (!slot.holds(fd, to)) slot.hold(fd, to, neutral_frame);  // before a moving frame
//   slot.set_moving(true);                      // before a moving frame (a store when it changes)
//   slot.set_moving(false);                     // after a neutral frame went out
//   slot.release();                             // when the link stops
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik::guardian {

constexpr std::size_t kSlots = 256;
constexpr std::size_t kFrameMax = 96;

// The guardian's descriptors: its end of the channel, the table, the program's pidfd (absent
// where the kernel has none: then the channel's end and the parent's pid tell).
constexpr int kChannelFd = 3;
constexpr int kTableFd = 4;
constexpr int kProgramFd = 5;

// The shared table.
struct Frame {
  sockaddr_in to;
  std::uint32_t size;
  std::uint8_t bytes[kFrameMax];
};
struct TableSlot {
  // (ticket << 2) | (frame << 1) | moving. The ticket names the socket handed over for this
  // slot (0: none); `frame` the one of the two frames that is current (the other is written
  // while this one stays whole, so a program ended mid-write leaves a whole frame).
  std::atomic<std::uint32_t> word;
  // Written by the guardian: the ticket of the last hand-over for this slot whose socket did not
  // reach it (0: none).
  std::atomic<std::uint32_t> refused;
  Frame frames[2];
};
struct Table {
  // Held by the program's watcher for its process's life (robust): the kernel lets it go as
  // that thread dies, before the pidfd or the channel tells.
  pthread_mutex_t alive;
  // 1 once `alive` is held: the guardian waits for it only then (0: no such thread).
  std::atomic<std::uint32_t> watched;
  TableSlot slots[kSlots];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// One message on the channel: kHold comes with the socket (SCM_RIGHTS), kDrop lets it go.
struct Message {
  std::uint32_t op;
  std::uint32_t slot;
  std::uint32_t ticket;
};
constexpr std::uint32_t kHold = 1;
constexpr std::uint32_t kDrop = 2;
// The guardian's one message to the program, once it serves: its pid in `slot`.
constexpr std::uint32_t kHello = 3;

// The guardian's side (its own program's loop): holds what the channel hands over
// until the program has ended, then stills every moving slot's drone. Its exit status.
int serve(int channel, int table_fd, int program_fd, pid_t program) noexcept;

// The program's side: one link's slot. Used under the link's own lock (one writer).
class Slot {
 public:
  Slot() = default;
  ~Slot() { release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Whether the slot holds this socket and address: nothing to hand over (also once the guardian
  // could not take this socket twice).
  bool holds(int fd, const sockaddr_in& to) const noexcept;
  // Hands the socket to the guardian (started at the process's first) when it is a new one, or
  // again once it refused it, and writes the neutral frame. False when no guardian watches (it
  // could not start, the table is full, the frame is too long, it refused this socket twice):
  // the program flies as without it.
  bool hold(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame);
  // Whether the last frame moved: only a moving slot is stilled. One store when it changes.
  void set_moving(bool moving) noexcept;
  // The link stops: the slot is cleared and the guardian lets the socket go.
  void release() noexcept;

 private:
  int index_ = -1;
  std::uint32_t ticket_ = 0;
  int fd_ = -1;
  sockaddr_in to_{};
  unsigned frame_ = 0;
  bool moving_ = false;
  unsigned refusals_ = 0;  // hand-overs of this socket that this guardian refused
  bool uncovered_ = false;  // refused twice: said, never handed over again
  std::uint64_t epoch_ = 0;
  Table* table_ = nullptr;  // the process's table (never unmapped)
  void store() noexcept;
  bool refused() const noexcept;  // the guardian refused the current hand-over
};

// For tests and diagnostics: this process's guardian and its slots.
struct State {
  pid_t pid = 0;              // 0: none started
  bool failed = false;        // it could not start, or it ended (said once each)
  std::size_t held = 0;       // slots holding a socket
  std::size_t moving = 0;     // of them, the moving ones
  std::size_t uncovered = 0;  // links whose socket the guardian could not take (said)
};
State state() noexcept;

}  // namespace tarvik::guardian
