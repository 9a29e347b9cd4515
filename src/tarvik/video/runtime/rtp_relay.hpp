// The receiving end of a live RTP session that the library owns: its own thread reads the
// session's RTP and RTCP sockets, sees every datagram, applies the sender rule and hands the
// decoder's input only the followed sender's packets, through a private channel (a datagram
// socket pair nobody else can write to) put in place of the demuxer's sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/video/rtp_watch.hpp"

struct msghdr;

namespace tarvik::video::av {

class RtpRelay {
 public:
  // The private channel's ends for the demuxer (RTP, RTCP), the caller's to close.
  struct Ends {
    int rtp = -1;
    int rtcp = -1;
  };

  // Binds the UDP ports of the session file at `sdp_path` (its first media line's port and the
  // next), admitting the sources of its source filter, and starts the thread. `sender_rule`:
  // one sender at a time (SenderRule, its pause from `timeout_s`); otherwise every datagram of an
  // admitted source goes on. StreamError naming a port that another socket holds.
  RtpRelay(const std::string& sdp_path, double timeout_s, bool sender_rule);
  ~RtpRelay();
  RtpRelay(const RtpRelay&) = delete;
  RtpRelay& operator=(const RtpRelay&) = delete;

  // A new channel for an input: the packets waiting for one (a new sender's held ones) go there
  // first. The channel before it, if any, gets nothing more.
  Ends attach();
  // A new sender was taken: the current channel gets nothing more, and once it has been given
  // all it was due (`delivered`), its input ends and a fresh one attaches.
  bool sender_changed() const noexcept { return changed_.load(std::memory_order_acquire); }
  bool delivered() const noexcept { return delivered_.load(std::memory_order_acquire); }
  // RTP packets of the followed sender lost because the reader fell too far behind, and datagrams
  // the kernel dropped on the RTP port before this relay read them (of any sender).
  std::int64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // The silence of the followed sender that is a pause, not a departure, for a time-out: 1.25 s
  // (a pause of a second is still one), or half the time-out when that is shorter (the switch
  // then comes before the time-out ends the reader).
  static std::int64_t pause_ns(double timeout_s) noexcept;

 private:
  struct Queue {
    std::deque<std::vector<std::uint8_t>> packets;
    std::size_t bytes = 0;
    std::size_t kept = 0;  // bytes at the front beyond any bound (held pictures handed over)
    // Appends; the oldest go while it holds more than `cap` bytes (with `kept` bytes at its front,
    // the new packet goes instead once the rest would exceed `cap`).
    // Returns the number of packets lost (the new one or the oldest).
    std::size_t push(std::vector<std::uint8_t> p, std::size_t cap);
    void pop();
  };
  bool step();
  void receive(int fd, bool rtcp, std::int64_t now);
  // Adds the datagrams the kernel dropped on the RTP socket since the last receive (its buffer
  // was full: this thread fell behind) to the losses.
  void count_kernel_drops(const ::msghdr& msg) noexcept;
  void forward(std::vector<std::uint8_t> packet, bool rtcp);
  // Writes what waits to the current channel; false when it is gone.
  void flush();
  void close_channel() noexcept;
  bool admitted(const void* from) const noexcept;

  std::vector<std::uint32_t> sources_;  // admitted IPv4 sources (network order); empty: any
  int rtp_fd_ = -1;
  int rtcp_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: a stop or a new channel
  bool rule_on_ = false;
  SenderRule rule_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t kernel_drops_ = 0;  // the RTP socket's drop count last seen

  std::mutex mutex_;  // the channel and the queues
  int out_rtp_ = -1;   // the current channel's ends for writing (-1: none)
  int out_rtcp_ = -1;
  Queue to_rtp_, to_rtcp_;      // for the current channel
  Queue next_rtp_, next_rtcp_;  // for the next channel (none attached, or a new sender taken)
  std::atomic<bool> changed_{false};
  std::atomic<bool> delivered_{false};
  std::atomic<std::int64_t> dropped_{0};
  OwnedThread thread_;  // last: it uses everything above
};

}  // namespace tarvik::video::av
