// The receiving end of a live RTP session that the library owns: its own thread reads the
// session's RTP and RTCP sockets, sees every datagram, applies the sender rule and hands the
// decoder's input only the followed sender's packets, through a private channel (a datagram
// socket pair nobody else can write to) put in place of the demuxer's sockets.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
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
  // admitted source goes on. `whole_only`: the followed sender's pictures go on once whole only
  // (PictureGate); otherwise every packet of it. StreamError naming a port that another socket holds.
  RtpRelay(const std::string& sdp_path, double timeout_s, bool sender_rule, bool whole_only = true);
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
  // Datagrams wait unread on the session's sockets, or packets for the current channel in its
  // queue (this relay has not brought through all that came).
  bool pending() const;
  // When the relay last wrote an RTP packet to a channel (0: never).
  std::int64_t last_write_ns() const noexcept { return last_write_ns_.load(std::memory_order_relaxed); }
  // With the sender rule: when a packet of the stream from a sender not followed (held or
  // dropped) last came (0: never).
  std::int64_t other_ns() const noexcept { return other_ns_.load(std::memory_order_relaxed); }
  // RTP packets of the followed sender lost because the reader fell too far behind, and datagrams
  // the kernel dropped on the RTP port before this relay read them (of any sender).
  std::int64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Whole pictures the relay skipped for a reader that fell behind (cut before a keyframe).
  std::int64_t skipped_pictures() const noexcept { return skipped_pictures_.load(std::memory_order_relaxed); }
  // Without the sender rule: when a new picture of the followed sender last began to come, whole
  // or not (0: none yet; PictureGate::picture_came_ns, on the relay's clock).
  std::int64_t picture_came_ns() const noexcept { return picture_came_ns_.load(std::memory_order_relaxed); }
  // Packets of the stream (the session's payload types, carrying a unit) from admitted sources so far.
  std::int64_t received() const noexcept { return received_.load(std::memory_order_relaxed); }

  // Where a picture the current channel's input decoded stands (`pts`: its presentation time in
  // the stream's 90 kHz clock, counted from the channel's first nonzero timestamp, as FFmpeg's
  // RTP demuxer counts it): when its last packet came, when the newest whole picture that came after it came
  // by `now` (the minimum: none), how far ahead in the camera's time the last to be shown of those come is, and
  // whether one came by `asked`, the time a slow reader asked for its frame. `placed` is false for
  // a picture the book does not hold.
  struct Place {
    bool placed = false;
    std::int64_t at = 0;
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    std::int64_t ahead_ns = 0;  // by the timestamps (90 kHz); 0 when none is ahead
    int ahead_pictures = 0;     // whole pictures there shown after it (by their timestamps)
    bool by_ask = false;
  };
  Place place(std::int64_t pts, std::int64_t now, std::int64_t asked) const;
  // A reader that kept a frame `away_ns` is slow for the pictures' pace: longer than kSlowPaces
  // frame intervals and kSlowFloorNs.
  bool slow(std::int64_t away_ns) const;
  // The picture at `pts` lost a packet on the way (a number between the last picture's end and
  // its marker never came toward the channel, or it never ended while the sender marks its
  // pictures' ends): the decoder filled its holes. False for a picture the book cannot tell of.
  bool holed(std::int64_t pts) const;
  // The presentation time (as `place` counts it) of the picture that went into the current
  // channel right after the one at `pts` (kNoTime: the channel's first): the time of a picture the
  // demuxer handed without one (its parser's first after a fresh start, as after the idle cut).
  // kNoTime when the book no longer holds them.
  static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();  // AV_NOPTS_VALUE
  std::int64_t pts_after(std::int64_t pts) const;
  static constexpr double kSlowPaces = 1.5;
  static constexpr std::int64_t kSlowFloorNs = 40'000'000;
  // How old a picture a reader may be handed (from when it came, or the reader's start for those
  // that came before) before it skips to the newest, whatever its pace: a burst and a moment's
  // stall of a reader that keeps up are caught up, never skipped.
  static constexpr std::int64_t kLagNs = 500'000'000;
  // A held picture (a new sender's, handed over at once after the pause) counts as there this
  // long after the one before it: a reader decoding faster than that keeps every one.
  static constexpr std::int64_t kHeldPaceNs = 4'000'000;

  // The silence of the followed sender that is a pause, not a departure, for a time-out: 1.25 s
  // (a pause of a second is still one), or half the time-out when that is shorter (the switch
  // then comes before the time-out ends the reader).
  static std::int64_t pause_ns(double timeout_s) noexcept;

 private:
  // A packet waiting for a channel, and when it came (or, held, when it counts as come).
  struct Item {
    std::vector<std::uint8_t> bytes;
    std::int64_t at = 0;
  };
  struct Book;
  struct Queue {
    std::deque<Item> packets;
    std::size_t bytes = 0;
    std::size_t kept = 0;  // bytes at the front beyond any bound (held pictures handed over)
    // Appends; the oldest go while it holds more than `cap` bytes (with `kept` bytes at its front,
    // the new packet goes instead once the rest would exceed `cap`), unnoted in `book`.
    // Returns the number of packets lost (the new one or the oldest).
    std::size_t push(Item p, std::size_t cap, Book& book);
    void pop();
    // Drops the packets from index `from` on; the RTP packets dropped and the pictures they ended.
    std::pair<std::size_t, std::size_t> cut(std::size_t from);
  };
  // A whole picture handed toward a channel: its timestamp, when it came, and the numbers
  // (unwrapped) of its packets: those after the last picture's end to its marker.
  struct Mark {
    std::uint32_t stamp = 0;
    std::int64_t at = 0;
    std::int64_t first = 0, last = 0;
    std::uint32_t ssrc = 0;
  };
  // The sequence numbers of the packets that went toward a channel (the newest kSeqWindow).
  static constexpr std::size_t kSeqWindow = 16384;
  struct Numbers {
    bool any = false;
    std::uint32_t ssrc = 0;
    std::int64_t top = 0;  // the highest seen (unwrapped)
    std::int64_t ended = 0;  // the last marker's number (the last picture closed)
    std::int64_t before = 0;  // the highest before the last packet seen
    std::bitset<kSeqWindow> got;
    std::int64_t unwrap(std::uint16_t seq) const noexcept;
    // Notes a packet's number (a new SSRC begins afresh); returns it unwrapped.
    std::int64_t see(std::uint32_t ssrc, std::uint16_t seq);
    void unsee(std::uint32_t ssrc, std::uint16_t seq) noexcept;
    // Every number from `first` to `last` was seen (true when they are out of the window).
    bool all(std::int64_t first, std::int64_t last) const noexcept;
  };
  // What the relay knows of the pictures of one channel.
  struct Book {
    std::deque<Mark> marks;  // in the order they went on (the newest kMarks)
    bool based = false;
    std::uint32_t base = 0;  // the channel's first nonzero RTP timestamp (the demuxer's pts base)
    std::int64_t interval_ns = 0;  // between whole pictures, smoothed
    std::int64_t last_at = 0;
    Numbers numbers;
    std::deque<std::uint32_t> begun;  // the timestamps of the last kMarks pictures begun
    bool marking = false;  // the sender marks its pictures' ends
    // A sender without markers: its pictures closed as the next began (for the hole check only).
    std::deque<Mark> unmarked;
    std::int64_t fresh_from = std::numeric_limits<std::int64_t>::min();  // the number the last picture begun began at, if with parameter sets
    // The timestamps of the stream's pictures in the order they began to go into the channel (the
    // newest kMarks; `sent_all`: none forgotten yet).
    std::deque<std::uint32_t> sent;
    bool sent_all = true;
    // The newest packet of the stream that went in: its sender and number.
    bool went_any = false;
    std::uint32_t went_ssrc = 0;
    std::uint16_t went_seq = 0;
    // A packet of the stream went into the channel.
    void went(const std::uint8_t* p);
    void note(const std::uint8_t* p, std::size_t n, std::int64_t at);
    // A packet noted that never went to the channel (the queue dropped it).
    void unnote(const std::uint8_t* p, std::size_t n) noexcept;
    // The index of the mark of the picture at `pts` (from `base`), or -1.
    std::ptrdiff_t find(std::int64_t pts) const noexcept;
  };
  // The last RTP packet written to the current channel (a picture it began is finished first).
  struct Written {
    bool any = false;
    std::uint32_t ssrc = 0, stamp = 0;
    bool marker = false;
  };
  bool step();
  void receive(int fd, bool rtcp, std::int64_t now);
  // A datagram through the picture gate (`packet` null: its idle hand-over due at `now`).
  void gated(std::int64_t now, const std::uint8_t* packet, std::size_t n);
  // Adds the datagrams the kernel dropped on the RTP socket since the last receive (its buffer
  // was full: this thread fell behind) to the losses.
  void count_kernel_drops(const ::msghdr& msg) noexcept;
  void forward(std::vector<std::uint8_t> packet, bool rtcp, std::int64_t at);
  // A keyframe begins (`packet`) while the reader is more than the lag behind: the whole
  // pictures still waiting before it go (the keyframe needs none of them). Under mutex_.
  void skip_behind(const std::uint8_t* packet, std::size_t n, std::int64_t at);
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
  // Whole pictures only go on (with the rule, of the followed sender).
  std::vector<std::uint8_t> types_;  // the session's payload types
  bool gate_on_ = true;
  PictureGate gate_;
  PictureGate::Out gated_;
  // The gate's pictures go to the channel numbered one after another (from the first one's own
  // number): a sender taken over far from the last one's numbers, or a gap of dropped pictures,
  // is never a jump the demuxer drops a packet at (3000 or more: a keyframe's parameter sets).
  bool numbered_ = false;
  std::uint16_t next_seq_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t kernel_drops_ = 0;  // the RTP socket's drop count last seen
  // A sender whose timestamps say nothing (two whole pictures with one, as a sender stamping
  // every packet 0): its packets are stamped by when each picture came, so that its pictures are
  // placed and a reader behind is brought to the newest.
  struct Restamp {
    static constexpr std::int64_t kSilentStampNs = 200'000'000;
    static constexpr std::size_t kSenders = 4;  // senders watched at once
    struct Sender {
      std::uint32_t ssrc = 0;
      std::int64_t last_ns = 0;
      bool marked = false;
      std::uint32_t last_marked = 0;  // the timestamp of its last marked packet, since marked_since
      std::int64_t marked_since = 0;
      std::uint16_t last_seq = 0;
      int repeats = 0;
      bool on = false;  // its packets are stamped (stamp: its current picture's)
      bool in_picture = false;
      std::uint32_t stamp = 0;
    };
    std::array<Sender, kSenders> senders{};
    std::size_t count = 0;  // of them in use
    std::int64_t origin = 0;
    std::uint32_t out = 0;  // the last stamp given
    void apply(std::uint8_t* p, std::size_t n, std::int64_t now) noexcept;
  } restamp_;

  mutable std::mutex mutex_;  // the channel, the queues and the books
  int out_rtp_ = -1;   // the current channel's ends for writing (-1: none)
  int out_rtcp_ = -1;
  Queue to_rtp_, to_rtcp_;      // for the current channel
  Queue next_rtp_, next_rtcp_;  // for the next channel (none attached, or a new sender taken)
  Book book_, next_book_;       // the pictures of each
  Written written_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> delivered_{false};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> skipped_pictures_{0};
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> picture_came_ns_{0};
  std::atomic<std::int64_t> last_write_ns_{0};
  std::atomic<std::int64_t> other_ns_{0};
  OwnedThread thread_;  // last: it uses everything above
};

}  // namespace tarvik::video::av
