// What a live RTP input learns from the packets it is about to read, before the demuxer reads
// them: which belong to the stream (its payload types, as FFmpeg's demuxer keeps only those),
// and whether the last one ended a picture. Plain bytes in, no sockets, no FFmpeg.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::video {

// How far back (in sequence numbers) a packet of the same sender must jump to be a sender that
// started afresh rather than a late one: beyond what a reorder queue could still hold back.
inline constexpr int kRestartJump = 256;
// A jump ahead in sequence numbers from which FFmpeg's RTP demuxer drops the first packet after
// it (it takes it for a sender that restarted, and waits for a second in sequence).
inline constexpr int kDemuxerDropout = 3000;

class RtpWatch {
 public:
  // `payload_types`: the stream's (the session's media line); empty: none is the stream's.
  // `drops_late`: the demuxer keeps a reorder queue, which drops a packet behind the newest it
  // took: such a packet brings no picture.
  explicit RtpWatch(std::vector<std::uint8_t> payload_types = {}, bool drops_late = false)
      : types_(std::move(payload_types)), drops_late_(drops_late) {}

  // Looks at the first `n` bytes of a datagram of `size` bytes (n <= size; the padding count is
  // its last byte). True for a packet of the stream: an RTP header (version 2, twelve bytes) of
  // one of its payload types. Such a packet ends a picture when its marker bit is set and it
  // directly follows the packet looked at before it: the same sender (SSRC) and the next
  // sequence number. So a marker after a gap (a packet late or lost), or after another sender's
  // packet, ends nothing, and a sender that starts afresh (a camera restarted with a new SSRC
  // and sequence) is followed from its second packet on. A packet that brings nothing (the same
  // one peeked again, an older one of the same sender, one the queue drops as late, one without
  // a unit the demuxer takes: an empty or padded keep-alive, an undefined unit) changes nothing.
  bool look(const std::uint8_t* head, std::size_t n, std::size_t size) noexcept;
  bool look(const std::uint8_t* head, std::size_t n) noexcept { return look(head, n, n); }
  // The packet just looked at began a new picture: a unit the demuxer takes, with a timestamp
  // other than the last one's of its sender, after a marker, or of another sender.
  bool new_picture() const noexcept { return new_picture_; }

  // A packet of the stream that brings a picture has been looked at.
  bool stream_came() const noexcept { return pictures_came_; }
  // The sender the queue follows (the SSRC of its newest number) and that number; valid once
  // a packet with a unit was looked at (`has_sender`).
  bool has_sender() const noexcept { return have_sender_; }
  std::uint32_t sender() const noexcept { return sender_; }
  std::uint16_t sender_seq() const noexcept { return queue_seq_; }
  // The last packet looked at ended a picture (had the marker bit), or none came: the parser
  // holds no part of a picture.
  bool at_picture_end() const noexcept { return !have_last_ || last_marker_; }
  // The last packet of the stream looked at ended a picture.
  bool picture_ended() const noexcept { return picture_ended_; }
  // That picture was handed over: the next one has to end first.
  void picture_taken() noexcept { picture_ended_ = false; }
  // How many packets so far came ahead of the queue's newest number with a gap before them (a
  // queue that drops late packets holds such a packet back a moment for the missing ones).
  std::uint64_t gaps() const noexcept { return gaps_; }
  // The datagram is one of the stream's payload types (an RTP header, no RTCP).
  bool of_stream(const std::uint8_t* head, std::size_t n) const noexcept;

 private:
  std::vector<std::uint8_t> types_;
  bool drops_late_ = false;
  bool have_last_ = false;
  std::uint32_t last_ssrc_ = 0;
  std::uint16_t last_seq_ = 0;
  std::uint32_t last_stamp_ = 0;
  bool picture_ended_ = false;
  bool new_picture_ = false;
  bool last_marker_ = false;  // the last packet taken had the marker bit
  bool pictures_came_ = false;
  bool have_sender_ = false;
  std::uint32_t sender_ = 0;      // the sender of the newest sequence number
  std::uint16_t queue_seq_ = 0;   // that number
  std::uint64_t gaps_ = 0;
};

// The sender rule of a receiver that reads its sockets itself: which of the stream's datagrams
// (whole, from an admitted source, on the RTP port) go on to the decoder, which are held back and
// which are dropped. One sender is followed at a time: the first whose packet carries a unit the
// demuxer takes. Its packets go on (a late one too, for the reorder queue to place; the same
// number twice only once), and so do packets of its SSRC numbered ahead (a queue takes them).
// Another sender (another SSRC, or the same one more than kRestartJump back) whose packet begins
// with a sequence parameter set is a candidate (held from there, a decoder starts there): its
// packets are held, never handed on, while it is judged. It is taken (`take_over`) once it has sent kWholePictures whole pictures (a marker
// on each, distinct timestamps) and the followed sender has sent nothing new for the pause (a
// silence shorter than that is a pause, not a departure); the followed sender going on before
// that drops every candidate (a stray picture, a third party's parameter sets, another camera
// that does not keep to itself). Packets of anyone else are dropped: a departed sender comes back
// only as a candidate, from its parameter sets (with the same SSRC restarted, its packets near its
// old numbers are told from the new ones). At most kCandidates are judged at once (the one
// silent longest makes room), holding at most kHeldBytes in all (a candidate beyond it is dropped).
class SenderRule {
 public:
  enum class Action { kForward, kHold, kDrop };
  static constexpr int kWholePictures = 3;
  static constexpr std::size_t kCandidates = 4;
  static constexpr std::size_t kHeldBytes = std::size_t{16} << 20;

  SenderRule(std::vector<std::uint8_t> payload_types, std::int64_t pause_ns)
      : types_(std::move(payload_types)), pause_ns_(pause_ns) {}

  // A whole datagram of `n` bytes that came at `now` (nanoseconds, any monotonic origin). A held
  // one is kept by the rule until a take-over hands it on or the candidate is dropped.
  Action look(const std::uint8_t* packet, std::size_t n, std::int64_t now);
  // An RTCP packet (of the RTCP port) goes on: a report of the followed sender.
  bool rtcp_of_followed(const std::uint8_t* packet, std::size_t n) const noexcept;
  // A candidate is due at `now`: it becomes the followed sender and `held` gets its packets in
  // the order they came; `fresh`: it needs an input of its own: its first number is not ahead of
  // the followed sender's newest (a reorder queue that took those would drop its packets), or is
  // far ahead (the demuxer would drop its first packet), or it is the sender followed before, or
  // the followed sender's last picture never ended (its part is dropped, never decoded whole).
  // False (and nothing set) when none is due.
  bool take_over(std::int64_t now, std::vector<std::vector<std::uint8_t>>* held, bool* fresh);
  // When the next take-over could come due (a candidate whole enough waits for the followed
  // sender's silence), or -1 when none waits.
  std::int64_t next_due() const noexcept;
  bool has_sender() const noexcept { return followed_.known; }
  std::uint32_t sender() const noexcept { return followed_.ssrc; }
  std::size_t candidates() const noexcept { return candidates_.size(); }
  std::size_t held_bytes() const noexcept { return held_bytes_; }

 private:
  // The numbers of one sender seen lately (the newest and the 1024 before it).
  struct Numbers {
    bool any = false;
    std::uint16_t newest = 0;
    std::vector<bool> seen = std::vector<bool>(1024);
    // False for a number seen already; otherwise notes it.
    bool add(std::uint16_t seq) noexcept;
  };
  struct Followed {
    bool known = false;
    std::uint32_t ssrc = 0;
    Numbers numbers;
    std::int64_t last_ns = 0;  // its last new packet
    bool in_picture = false;   // its newest packet ended no picture (the rest lost, or to come)
  };
  struct Candidate {
    std::uint32_t ssrc = 0;
    std::uint16_t first_seq = 0;
    Numbers numbers;
    std::int64_t last_ns = 0;
    int pictures = 0;  // whole ones
    bool stamped = false;
    std::uint32_t ended_stamp = 0;  // the timestamp of the last picture that ended
    std::vector<std::vector<std::uint8_t>> held;
    std::size_t bytes = 0;
  };
  Candidate* candidate_of(std::uint32_t ssrc, std::uint16_t seq) noexcept;
  // False when the packet was not kept (the same one again, or no room: the candidate went).
  bool hold(Candidate& c, const std::uint8_t* packet, std::size_t n, std::int64_t now);
  void drop_candidates() noexcept;

  std::vector<std::uint8_t> types_;
  std::int64_t pause_ns_;
  Followed followed_;
  // The sender followed before the last take-over: with the same SSRC restarted, its late packets
  // (nearer its old numbers than the new ones) are told apart.
  struct Departed {
    bool known = false;
    std::uint32_t ssrc = 0;
    std::uint16_t newest = 0;
  } departed_;
  std::vector<Candidate> candidates_;
  std::size_t held_bytes_ = 0;
};

// Whole pictures only, for an input without a reorder queue that decodes the packets in the order
// they come. One sender is followed (the first whose packet carries a unit); its packets are held
// by sequence number from the next one due, and a picture goes on (in sequence order) once its
// packets from the next number up to its marker all came with its timestamp (a sender that sets no
// marker ends one where its timestamp changes). So a picture is whole only when it follows the
// previous one's last number. A number still missing while kReorder packets came after it (or a
// later picture of the sender's own time ended and another began; for a number between pictures,
// not the one right after it) is lost: the picture it belongs to is dropped whole (and its late
// packets too); the numbers after it stay due (the next picture goes on only from its own head,
// unless it visibly begins: parameter sets or a delimiter). Nothing handed yet, the stream begins at
// the earliest packet of its first picture, however they came. A lost reference picture (nal_ref_idc not 0), or a loss not wholly inside
// one picture, makes every picture wait for a keyframe (an IDR slice, the picture beginning with
// its parameter sets, an IDR unit or a delimiter). A single packet far ahead moves nothing: it waits
// for its turn (one with a picture's timestamp, after that picture, is dropped with it).
// Another sender's packets, or the followed one's behind (restarted), never join or cut the
// followed sender's pictures: they are held apart (one sender at a time, from its first packet; a
// sender dropped from there before, or the followed one, from parameter sets only) while the
// followed sender sends nothing new, and that sender is followed from its first packet once its
// first picture is a whole keyframe, another of its pictures ended after it (one stray picture is
// no stream) and the followed sender has sent nothing for kSilenceNs (a new camera, a restart;
// never by packets in the gaps between the followed one's pictures). A number of that first
// picture lost drops what is held apart (its next keyframe opens it again); its head late is put
// in place. The
// followed sender going on drops what is held apart (counted as packets, never as pictures). A
// packet of the followed sender more than kWindow ahead of the first number missing (the
// packets held in order from the number due, a picture of any size, move it on) is no part of its
// stream: dropped (its pictures, by timestamp, counted should a keyframe of it be followed next),
// unless it begins a keyframe (then held apart, as a restart ahead), or runs on within kWindow of
// the packets held in sequence from a keyframe's head inside the window (a restart ahead whose
// keyframe straddles the window's end).
// A restart of the followed SSRC held apart keeps the numbers it runs on into (the old sender's
// next) when they are nearer its time than the old sender's.
// A packet that came with a gap before it stands only until the sender's own packet of that
// number comes in order: a different one then takes its place (the first dropped), and one of
// another timestamp ends no picture of a sender that sets markers while it may be such a stray:
// once that number would be lost (kReorder packets after it, or a picture after it ended), it
// stands, and the picture before it ends there. A packet due of a time more than kStampReach from
// the sender's last picture that came with a gap before it (a stray numbered ahead) stands only
// once kReorder packets came after it; one that came in order (a camera resuming after a pause,
// its clock going on) is the sender's own and goes on at once. Two different packets of a number
// held in order (a stray that guessed it): neither stands, the number is a hole. A packet of the
// sender's time numbered as such a far one already handed on: that picture may have been a stray's,
// the sender's own is lost (every picture waits for a keyframe).
// A picture that ends where the timestamp changes
// is handed with the marker set on its last packet: a sender that sets no marker has a picture
// handed only once the next one's first packet came (never on a silence: the rest of it may come).
// RTCP goes on at once; other datagrams that are no packet of the stream, or carry no unit, are
// dropped (not counted: they are no part of a picture). At most
// kHeldPackets and kHeldBytes are held: beyond, what the followed sender's held is dropped.
class PictureGate {
 public:
  static constexpr std::size_t kHeldBytes = std::size_t{8} << 20;
  static constexpr std::size_t kHeldPackets = 4096;
  static constexpr std::size_t kReorder = 8;
  static constexpr std::size_t kWindow = 64;
  static constexpr std::int64_t kSilenceNs = 200'000'000;
  // How far (90 kHz ticks, 2 s) a timestamp of the sender's own pictures lies from those around it.
  static constexpr std::uint32_t kStampReach = 180'000;
  struct Out {
    std::vector<std::vector<std::uint8_t>> packets;  // to hand on, in this order
    std::size_t dropped_packets = 0;
    std::size_t dropped_pictures = 0;
  };
  explicit PictureGate(std::vector<std::uint8_t> payload_types = {}) : types_(std::move(payload_types)) {}
  // One datagram (whole, `n` bytes) that came at `now` (nanoseconds, any monotonic origin); what
  // goes on and what was dropped are added to `out`.
  void take(const std::uint8_t* packet, std::size_t n, std::int64_t now, Out& out);
  // When `idle` has something to do, or -1: a sender held apart to be followed once the followed
  // one is silent.
  std::int64_t next_due() const noexcept;
  // At `now`: follows the sender held apart when due (without waiting for its next packet).
  void idle(std::int64_t now, Out& out);
  // When a new picture of the followed sender last began to come (its first new packet with a new
  // timestamp), whole or not; 0: none yet. A lossy link's pictures keep the stream alive though
  // none may go on whole for a while.
  std::int64_t picture_came_ns() const noexcept { return came_ns_; }
  // The datagram is a packet of the stream (RTP of a session's payload type) carrying a unit.
  bool of_stream(const std::uint8_t* packet, std::size_t n) const noexcept;
  // What is held (the followed sender's packets not handed on yet, and a held-apart picture).
  std::size_t held_bytes() const noexcept { return bytes_ + apart_.bytes; }
  std::size_t held_packets() const noexcept { return held_.size() + apart_.packets.size(); }

 private:
  using Packet = std::vector<std::uint8_t>;
  // Another sender's packets (or the followed one's, restarted behind), from its first or its
  // parameter sets, while the followed sender sends nothing new.
  struct Apart {
    bool open = false;
    std::uint32_t ssrc = 0;
    std::uint16_t first = 0;
    std::map<int, Packet> packets;  // by number after the first
    std::size_t bytes = 0;
    int whole = 0;  // numbers 0..whole-1 (after the first) are held
    int key_end = -1;  // its first picture, a whole keyframe, ends there
    bool ready = false;  // its first picture came whole, a keyframe: followed once the other is silent
  };
  std::int64_t unwrap(std::uint16_t seq) const noexcept;
  // The packet's timestamp lies far from the followed sender's last picture's.
  bool far_in_time(const Packet& q) const noexcept;
  void pump(Out& out);
  // The first number missing is taken for lost (kReorder packets came after it, or a picture
  // after it ended and another began).
  bool lost() const;
  // The picture it belongs to goes.
  void lose(Out& out);
  void hand(std::vector<Packet> picture, Out& out);
  void drop_held(Out& out);
  void drop_apart(Out& out);
  void open_apart(std::uint32_t ssrc, std::uint16_t seq, Out& out);
  void take_apart(const std::uint8_t* packet, std::size_t n, std::uint16_t seq, std::int64_t now, Out& out);
  void take_over_apart(std::int64_t now, Out& out);
  void remember(std::uint32_t stamp) noexcept;
  bool recent(std::uint32_t stamp) const noexcept;
  // A packet of `at` (held, or lost before) comes: every number from the one due up to it is held.
  bool in_order(std::int64_t at) const;
  // The first number from the one due that is not held (a picture of any size held in order
  // moves it on: the window counts from there).
  std::int64_t first_missing() const;
  void follow(std::uint32_t ssrc, std::int64_t first);
  // The packet at `at` (the followed SSRC, past the window) runs on from a keyframe's head held
  // ahead inside it.
  bool after_keyframe_ahead(std::int64_t at);

  std::vector<std::uint8_t> types_;
  std::int64_t came_ns_ = 0;
  std::uint16_t came_seq_ = 0;
  std::uint32_t came_stamp_ = 0;
  bool followed_ = false;
  std::uint32_t ssrc_ = 0;
  std::int64_t next_ = 0;  // the number (unwrapped) due next
  bool started_ = false;   // a picture was handed or dropped (before: the stream may begin earlier)
  std::int64_t last_ns_ = 0;  // the followed sender's last packet
  std::map<std::int64_t, Packet> held_;
  std::int64_t newest_ = -1;  // the followed sender's newest number held
  std::uint32_t newest_stamp_ = 0;  // the timestamp of its newest packet
  std::set<std::int64_t> ahead_;  // held numbers that came with a gap before them
  std::int64_t key_at_ = -1;   // the newest of those beginning with parameter sets (a keyframe's head)
  std::int64_t key_end_ = -1;  // numbers key_at_..key_end_ are held
  bool marks_ = false;  // the followed sender sets marker bits
  std::size_t bytes_ = 0;
  std::int64_t scanned_ = -1;  // numbers next_..scanned_ are held, of one picture, no marker among them
  bool broken_ = false;        // every picture waits for a keyframe
  std::int64_t settled_ = -1;  // a packet of this number, far in time, stands (none came in its place)
  // Numbers of which two different packets came in order (a stray guessed one): holes.
  std::set<std::int64_t> contested_;
  // The last packet far in time taken as the sender's own because it came in order (a camera
  // resuming after a pause), and the time of the pictures before it.
  struct FarOwn {
    bool known = false;
    std::int64_t at = -1;
    std::uint64_t digest = 0;
    std::uint32_t stamp_before = 0;
  } far_own_;
  static std::uint64_t digest(const Packet& q) noexcept;
  std::array<std::uint32_t, 16> stamps_{};  // the followed sender's last pictures (handed on or dropped)
  std::size_t stamps_count_ = 0, stamps_at_ = 0;
  bool skipping_ = false;  // the rest of a lost picture (this timestamp) is dropped as it comes
  std::uint32_t skip_stamp_ = 0;
  Apart apart_;
  std::uint32_t spoiled_ssrc_ = 0;  // the last sender held apart and dropped: taken from parameter sets only
  // Its pictures dropped since the followed sender last sent (distinct timestamps): the stream's
  // frames lost, should it be followed from its keyframe.
  std::size_t spoiled_pictures_ = 0;
  std::uint32_t spoiled_stamp_ = 0;
  void note_spoiled(std::uint32_t stamp) noexcept;
  // The followed sender's pictures dropped far ahead since it last sent within the window.
  std::size_t far_pictures_ = 0;
  std::uint32_t far_stamp_ = 0;
  void note_far(std::uint32_t stamp) noexcept;
};

// The H.264 unit type an RTP packet's payload begins with (inside an aggregate STAP-A, its first
// unit after an access unit delimiter; inside a fragment FU-A, the fragmented unit's on its first
// fragment), or -1 when the `n` bytes hold no payload.
int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept;

// The payload types of an SDP media line ("m=video 5004 RTP/AVP 96 98": 96 and 98); those
// outside 0-127 are left out.
std::vector<std::uint8_t> media_payload_types(const std::string& media_line);

}  // namespace tarvik::video
