// What a live RTP input learns from the packets it is about to read, before the demuxer reads
// them: which belong to the stream (its payload types, as FFmpeg's demuxer keeps only those),
// and whether the last one ended a picture. Plain bytes in, no sockets, no FFmpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::video {

// How far back (in sequence numbers) a packet of the same sender must jump to be a sender that
// started afresh rather than a late one: beyond what a reorder queue could still hold back.
inline constexpr int kRestartJump = 256;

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
  // The datagram (not looked at yet) may begin a sender that a reorder queue would drop: a
  // packet of the stream behind the newest number the queue took, of another sender (SSRC) or
  // of the same one more than kRestartJump back, that carries a sequence parameter set first
  // (alone, or first in an aggregate after an optional access unit delimiter, or the first
  // fragment of one), as a camera that starts afresh sends it. Whether it is one is for a
  // SenderTrial to judge on the packets behind it.
  bool starts_sender(const std::uint8_t* head, std::size_t n, std::size_t size) const noexcept;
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
};

// A sender that RtpWatch::starts_sender named, judged on the datagrams of the stream waiting
// behind its first packet before any of its packets is read: it is established once a picture
// of it ended (its packets, numbered on from the first, up to a marker; one lost on the way
// does not stop it) and the others (the sender the queue followed going on, anyone else) sent
// fewer packets in that time; a stray packet (a late one of an earlier session, another
// sender's copy) once the others sent kStrayAfter packets and at least as many as the new one.
// `verdict_now` decides an undecided trial that may wait no longer (the socket is filling up):
// established when the new sender's packets outnumber the others'.
class SenderTrial {
 public:
  enum class Verdict { kUndecided, kEstablished, kStray };
  static constexpr int kStrayAfter = 3;

  // `first`: the packet starts_sender named; `old_ssrc`, `old_seq`: the followed sender and its
  // newest number.
  SenderTrial(const std::uint8_t* first, std::size_t n, std::uint32_t old_ssrc, std::uint16_t old_seq) noexcept;
  // The next datagram of the stream waiting behind the ones looked at (twelve bytes at least).
  void look(const std::uint8_t* head, std::size_t n) noexcept;
  Verdict verdict() const noexcept;
  Verdict verdict_now() const noexcept;
  std::uint32_t ssrc() const noexcept { return ssrc_; }
  std::uint16_t seq() const noexcept { return first_seq_; }
  // The followed sender's packets going on behind the first (counted so far).
  int old_count() const noexcept { return old_count_; }

 private:
  std::uint32_t ssrc_ = 0;
  std::uint16_t seq_ = 0;
  std::uint16_t first_seq_ = 0;
  int count_ = 0;
  bool whole_ = false;
  std::uint32_t old_ssrc_ = 0;
  std::uint16_t old_seq_ = 0;
  int old_count_ = 0;
  int other_count_ = 0;
};

// A sender left for a fresh input: its packets must not reach that input (its reorder queue
// would jump to their numbers and drop the new sender's as late, or decode them onto the new
// sender's pictures). `late` says whether a packet (of the stream) is one of them, given the
// sender the fresh input follows: any of its SSRC while another SSRC is followed; before any is
// followed, one within kRestartJump of its newest number; with the same SSRC restarted, such a
// one only while the new sender's numbers are farther from it than kRestartJump and than the
// old ones. (A departed
// sender comes back only through a trial of its own: see Input.)
struct DepartedSender {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;  // its newest number
  bool late(const std::uint8_t* head, std::size_t n, const RtpWatch& now_followed) const noexcept;
};

// The H.264 unit type an RTP packet's payload begins with (inside an aggregate STAP-A, its first
// unit after an access unit delimiter; inside a fragment FU-A, the fragmented unit's on its first
// fragment), or -1 when the `n` bytes hold no payload.
int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept;

// The payload types of an SDP media line ("m=video 5004 RTP/AVP 96 98": 96 and 98); those
// outside 0-127 are left out.
std::vector<std::uint8_t> media_payload_types(const std::string& media_line);

}  // namespace tarvik::video
