// H.264 over RTP into whole access units, plain bytes in and out (no sockets, no FFmpeg): one
// sender followed, its packets put in order, Annex-B pictures handed whole (or marked, with
// `hand_damaged`). The rules for senders, wholeness and losses: docs/dev/video.md (depacketizer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tarvik::video {

class H264Depacketizer {
 public:
  struct Limits {
    std::size_t unit_bytes = std::size_t{8} << 20;      // one unit (a fragmented one reassembled)
    std::size_t picture_bytes = std::size_t{16} << 20;  // one picture's units
    std::size_t held_packets = 8192;                    // held in order, per sender
    std::size_t held_bytes = std::size_t{24} << 20;     // held in order, all senders
    std::size_t reorder = 32;                           // packets after a missing one: lost
    std::int64_t silence_ns = 200'000'000;              // a sender this quiet may be replaced
    bool hand_damaged = false;
  };
  struct Picture {
    std::vector<std::uint8_t> bytes;  // Annex-B
    std::uint32_t stamp = 0;          // RTP timestamp
    std::uint32_t ssrc = 0;
    bool keyframe = false;  // IDR with both parameter sets before it
    bool whole = false;
  };
  struct Counts {
    std::uint64_t packets = 0;          // of the followed sender, taken in order
    std::uint64_t foreign = 0;          // of another sender, dropped
    std::uint64_t not_stream = 0;       // no RTP packet of the payload types
    std::uint64_t late = 0;             // behind what was handed, or the same bytes again
    std::uint64_t conflicts = 0;        // a number seen twice with different bytes
    std::uint64_t lost_pictures = 0;    // spoiled: a packet lost, conflicting or malformed
    std::uint64_t waited_pictures = 0;  // whole, but dropped while waiting for a keyframe
    std::uint64_t oversized = 0;        // a unit or a picture over its limit
  };

  explicit H264Depacketizer(std::vector<std::uint8_t> payload_types);
  H264Depacketizer(std::vector<std::uint8_t> payload_types, Limits limits);

  // One datagram (whole, `n` bytes) that came at `now` (nanoseconds, any monotonic origin);
  // the pictures it completes are appended to `out`.
  void take(const std::uint8_t* packet, std::size_t n, std::int64_t now, std::vector<Picture>& out);

  // Takes every number still missing of the followed sender for lost (the caller's link went
  // quiet: nothing late will come); what was held behind them goes as it would then.
  void give_up(std::vector<Picture>& out);
  // The stream has ended (no packet comes any more): give_up(), and a sender held apart that
  // brought a whole keyframe is taken with its pictures (the followed one never came back).
  void finish(std::vector<Picture>& out);

  const Counts& counts() const noexcept { return counts_; }
  // Packets of `ssrc` may bring pictures: no sender is followed yet, it is the followed one, or
  // another that has begun a picture visibly (it may be followed from its keyframe).
  bool may_bring_pictures(std::uint32_t ssrc) const noexcept;
  std::uint32_t sender() const noexcept { return followed_.ssrc; }
  std::size_t held_bytes() const noexcept { return held_bytes_; }
  std::size_t held_packets() const noexcept;

  // A parsed RTP packet (header checked); exposed for tests.
  struct Rtp {
    std::uint16_t seq = 0;
    std::uint32_t stamp = 0;
    std::uint32_t ssrc = 0;
    bool marker = false;
    std::uint8_t type = 0;
    std::size_t payload = 0;  // offset of the payload
    std::size_t size = 0;     // payload bytes (padding removed)
  };
  // False for anything that is not a version 2 RTP packet whose header, extension and padding fit.
  static bool parse(const std::uint8_t* p, std::size_t n, Rtp& rtp) noexcept;

 private:
  struct Held {
    std::vector<std::uint8_t> data;  // the whole datagram
    Rtp rtp;
  };
  // One sender's packets in order.
  struct Stream {
    bool active = false;
    std::uint32_t ssrc = 0;
    bool started = false;  // `next` is known (a candidate: its head came)
    std::int64_t next = 0;  // unwrapped number of the next picture's first packet
    std::int64_t newest = 0;  // unwrapped newest number seen
    // Numbers next..scanned are held, of the time of next's packet, none with the marker bit.
    std::int64_t scanned = -1;
    bool head_known = true;  // `next` follows a marker packet (false after a loss)
    bool marks = false;      // the sender has set a marker bit: its pictures end there
    bool broken = true;      // waiting for a keyframe
    std::uint32_t lost_stamp = 0;  // of the last picture counted lost
    bool lost_known = false;
    bool handed_any = false;
    std::int64_t last_ns = 0;  // its last packet in reach
    std::map<std::int64_t, Held> held;
    std::map<std::int64_t, bool> conflicted;  // numbers with two different packets: holes
    // Digests of the numbers already consumed (a ring by number).
    struct Seen {
      std::int64_t seq = -1;
      std::uint64_t digest = 0;
    };
    std::vector<Seen> seen = std::vector<Seen>(1024);
    std::uint64_t packets = 0;  // candidates: packets taken (foreign, should it be dropped)
    // Candidates only: the pictures taken so far (from the first, a whole keyframe).
    std::vector<Picture> pending;
    bool ready = false;
    bool ready_known = false;
    std::uint64_t begun = 0;  // pictures begun before it was ready (its keyframe's included)
    std::uint32_t seen_stamp = 0;
    bool seen_marker = false;
    std::int64_t ready_ns = 0;  // when its first picture (a whole keyframe) ended
    bool dead = false;  // its first picture was no whole keyframe, or it held too much: reset
  };

  std::int64_t unwrap(const Stream& s, std::uint16_t seq) const noexcept;
  // A packet for `s`: false when it lies too far from its numbers (another stream).
  bool near(const Stream& s, std::uint16_t seq) const noexcept;
  void put(Stream& s, const std::uint8_t* p, std::size_t n, const Rtp& rtp, std::int64_t now,
           std::vector<Picture>& out);
  void pump(Stream& s, std::vector<Picture>& out);
  // The picture starting at s.next, when all its packets are there; sets `end` to its marker.
  enum class Scan { kIncomplete, kComplete, kNoMarker, kGap };
  Scan scan(Stream& s, std::int64_t& end, std::int64_t& gap) const;
  bool gap_lost(const Stream& s, std::int64_t gap) const;
  // Assembles packets [from, to] of `s` into `pic`; false when not whole (a broken unit).
  bool assemble(const Stream& s, std::int64_t from, std::int64_t to, Picture& pic);
  void consume(Stream& s, std::int64_t from, std::int64_t to);
  void emit(Stream& s, Picture&& pic, bool whole, std::vector<Picture>& out);
  void count_lost(Stream& s, std::uint32_t stamp) noexcept;
  void drop_stream(Stream& s) noexcept;
  bool begins_picture(const Held& h) const noexcept;
  void take_over(Stream& c, std::vector<Picture>& out);

  std::vector<std::uint8_t> types_;
  Limits limits_;
  Counts counts_;
  Stream followed_;
  std::vector<Stream> candidates_;  // at most kCandidates
  std::size_t held_bytes_ = 0;
  bool marker_came_ = false;  // the packet just put had the marker bit
  bool overfull_ = false;     // a hold limit is passed: a gap is lost at once
  bool giving_up_ = false;    // give_up(): every gap is lost
  static constexpr std::size_t kCandidates = 4;
  // Numbers further than this from a stream's newest belong to another (a restart).
  static constexpr std::int64_t kFar = 1000;
  // A packet of the followed SSRC this far behind the next number due is another stream's (a
  // restart); nearer, one of a number already handed with other bytes spoils what follows.
  static constexpr std::int64_t kBehind = 32;
};

// The first unit type of an RTP payload (inside STAP-A its first unit's, inside FU-A the
// fragmented unit's); -1 when there is none.
int payload_unit_type(const std::uint8_t* payload, std::size_t n) noexcept;
// Calls `fn(type)` for each unit type an RTP payload carries whole or begins (all of a STAP-A's,
// a FU-A's on its first fragment).
template <class Fn>
void each_unit_type(const std::uint8_t* payload, std::size_t n, Fn&& fn) {
  if (n == 0) return;
  const int type = payload[0] & 0x1f;
  if (type == 24) {
    for (std::size_t off = 1; off + 2 < n;) {
      const std::size_t size = (std::size_t{payload[off]} << 8) | payload[off + 1];
      if (size == 0 || off + 2 + size > n) return;
      fn(payload[off + 2] & 0x1f);
      off += 2 + size;
    }
  } else if (type == 28) {
    if (n >= 2 && (payload[1] & 0x80)) fn(payload[1] & 0x1f);
  } else {
    fn(type);
  }
}

}  // namespace tarvik::video
