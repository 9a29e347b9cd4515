// The guardian: a process outside the program that leaves its moving drones still whatever ends
// the program's process (SIGKILL, a crash, any signal, os._exit).
//
// At the process's first moving stick frame the library starts the guardian's own small program
// (posix_spawn, no shell, in a group of its own), which forks the guardian and exits at once: the
// guardian is never the program's child. The two share a table in memory (a
// memfd, one slot per moving link: the drone's address and the link's neutral frame, and whether
// the link's last frame moved) and a channel (a UNIX socket) over which each link's own UDP
// socket is handed to the guardian (SCM_RIGHTS), so its neutral frames come from the link's
// address and port. The guardian watches the program's process itself (a pidfd) and the
// channel; once the process has ended or its image is gone (the channel's end: an exec), it sends every moving slot's neutral frame a few
// times over ~200 ms and exits. A slot that is still (its last frame neutral) or released (the
// link stopped) is never sent.
//
//   guardian::Slot slot;                        // a member of the link
//   if (!slot.holds(fd, to)) slot.hold(fd, to, neutral_frame);  // before a moving frame
//   slot.set_moving(true);                      // before a moving frame (a store when it changes)
//   slot.set_moving(false);                     // after a neutral frame went out
//   slot.release();                             // when the link stops
//
// A forked child gets its own guardian at its first moving frame: the parent's slots, channel
// and table are not the child's (the table is not mapped in a child, the channel is closed
// there). Every descriptor is close-on-exec.
//
// A thread of the program (the watcher, started with the first guardian) holds the table's
// robust mutex for the process's life and watches the channel: a guardian that ends is said
// once and replaced at once, every held socket queued on the new channel before the new
// guardian starts (it covers the drones even when the program dies while it starts). The
// guardian learns of the program's end from that mutex (let go by the kernel before it frees
// the program's memory), else from the pidfd or the channel's end.
//
// No guardian starts where it would be the program's own child: the guardian's first process
// exits at once, and the kernel gives its orphan to the nearest child subreaper among its
// ancestors, else to PID 1 of its PID namespace; the program is that one when it is a subreaper
// itself or PID 1 (said once: a drone is then left still only when the program ends normally).
//
// The guardian raises its descriptor limit to the hard one (the program's soft limit when it
// started may have been low). A socket that still does not reach it (no descriptor left: the
// message's descriptor cut off) it marks refused in the table; the next moving frame hands it
// over once more, and a second refusal is said once for that drone, whose link then has none.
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
  // Held by the program's watching thread for the whole life of its process (a robust mutex
  // shared with the guardian): the kernel lets it go, marked as its owner's death, as that thread
  // dies, before it frees the program's memory, so the guardian waiting for it learns of the end
  // before the pidfd or the channel tells.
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
