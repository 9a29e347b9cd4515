// Leaving the drones still when a signal ends the program.
//
// SIGTERM, SIGHUP and SIGQUIT end a program at once by default, with no exit hook: the drone
// would go on with its last stick frame. While a link may be moving it publishes its neutral
// stick frame here (the descriptor of its command socket, the drone's address and the frame's
// bytes) in a fixed table of slots, lock-free. The first publication arms a handler for each of
// these signals that the program left at its default (SIG_DFL, read with sigaction at every
// publication, every moving frame and, while published, every 10 ms of the drones' reports, so
// a signal the program put back at its default is armed again: a handler the program installs itself, before or after, is left alone and
// replaces ours). The handler does only what is safe in a signal handler: it refuses further
// moving frames, sends every published frame of this process with sendto(), again after
// moving frames under way have gone out and a few more times over ~200 ms, then puts the default action back and raises the
// signal again, so the program still ends by that signal (exit status, core dump).
//
//   stillness::Publication pub;                        // a member of the link
//   pub.update(fd, to, neutral_frame, fd_keeper);      // before the first moving frame; again
//                                                      // when the frame's ids change
//   { stillness::MovingFrame m; if (m) send(moving); } // every moving frame
//   pub.withdraw();                                    // before the socket is closed
//
// A slot never names a closed descriptor: withdraw() returns only once no handler reads the
// slot, and the publication keeps `keeper` (the descriptor's owner) until then. A forked child
// starts with an empty table (the parent's slots are not sent from the child).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarvik::stillness {

constexpr std::size_t kSlots = 256;
constexpr std::size_t kFrameMax = 96;

// Low level: puts one frame in a free slot (and arms the handlers). The slot's index, or -1
// when the table is full or the frame longer than kFrameMax.
int publish(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame) noexcept;
// Takes the slot out of the table; returns once no signal handler reads it any more.
void withdraw(int slot) noexcept;

// A link's entry in the table (at most one slot at a time), made in one process: in a forked
// child it does nothing.
class Publication {
 public:
  Publication() = default;
  ~Publication() { withdraw(); }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Publishes the frame unless the same one is published; a new one is in the table before the
  // earlier is withdrawn, so a signal meanwhile finds one of them. `keeper` keeps the descriptor
  // open while published. False when the table has no room (the earlier entry stays).
  bool update(int fd, const sockaddr_in& to, std::span<const std::uint8_t> frame,
              std::shared_ptr<const void> keeper = nullptr);
  void withdraw() noexcept;
  bool published() const noexcept { return slot_ >= 0; }
  // Whether the published entry is for this descriptor and address.
  bool same(int fd, const sockaddr_in& to) const noexcept;

 private:
  int slot_ = -1;
  int fd_ = -1;
  sockaddr_in to_{};
  std::vector<std::uint8_t> frame_;
  std::shared_ptr<const void> keeper_;
  std::uint64_t epoch_ = 0;
};

// One moving stick frame on its way: false once a signal is leaving the drones still (send
// nothing then). The handler waits (briefly) for frames under way before its last sends.
class MovingFrame {
 public:
  MovingFrame() noexcept;
  ~MovingFrame();
  MovingFrame(const MovingFrame&) = delete;
  MovingFrame& operator=(const MovingFrame&) = delete;
  explicit operator bool() const noexcept { return go_; }

 private:
  bool go_;
};

// Arms the handlers where the signals are at their default (done by every publication).
void arm() noexcept;
// arm() while this process has a frame published, at most every 10 ms: a receive thread calls it
// for each datagram, so a default the program puts back after its last moving frame (asyncio's
// remove_signal_handler, a saved handler restored) is armed again while the drone may still move.
void keep_armed() noexcept;

// For tests and diagnostics.
struct State {
  std::size_t published = 0;  // slots of this process
  bool term = false, hup = false, quit = false;  // our handler is in place
};
State state() noexcept;

}  // namespace tarvik::stillness
