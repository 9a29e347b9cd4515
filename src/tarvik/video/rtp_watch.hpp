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

// The H.264 unit type an RTP packet's payload begins with (inside an aggregate STAP-A, its first
// unit after an access unit delimiter; inside a fragment FU-A, the fragmented unit's on its first
// fragment), or -1 when the `n` bytes hold no payload.
int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept;

// The payload types of an SDP media line ("m=video 5004 RTP/AVP 96 98": 96 and 98); those
// outside 0-127 are left out.
std::vector<std::uint8_t> media_payload_types(const std::string& media_line);

}  // namespace tarvik::video
