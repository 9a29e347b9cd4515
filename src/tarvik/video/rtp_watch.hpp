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

class RtpWatch {
 public:
  // `payload_types`: the stream's (the session's media line); empty: none is the stream's.
  explicit RtpWatch(std::vector<std::uint8_t> payload_types = {}) : types_(std::move(payload_types)) {}

  // Looks at the first `n` bytes of a datagram. True for a packet of the stream: an RTP header
  // (version 2, twelve bytes) of one of its payload types. Such a packet ends a picture when its
  // marker bit is set and it directly follows the packet looked at before it: the same sender
  // (SSRC) and the next sequence number. So a marker after a gap (a packet late or lost), or
  // after another sender's packet, ends nothing, and a sender that starts afresh (a camera
  // restarted with a new SSRC and sequence) is followed from its second packet on. A packet that
  // brings nothing (the same one peeked again, an older one of the same sender, one without a
  // unit the demuxer takes: an empty keep-alive, an undefined unit) changes nothing.
  bool look(const std::uint8_t* head, std::size_t n) noexcept;
  // The packet just looked at began a new picture: a unit the demuxer takes, with a timestamp
  // other than the last one's of its sender, after a marker, or of another sender.
  bool new_picture() const noexcept { return new_picture_; }

  // A packet of the stream that brings a picture has been looked at.
  bool stream_came() const noexcept { return pictures_came_; }
  // A new sender began a stream that a reorder queue would drop: a packet of a sender (SSRC)
  // other than the one the queue follows, with a sequence number behind the newest it took,
  // carried a sequence parameter set first (alone, or first in an aggregate, after an optional
  // access unit delimiter; or the first fragment of one), as a camera that starts afresh sends
  // it. Another sender's stray packets (keep-alives, units of other types), and a sender whose
  // numbers run ahead (the queue takes those), are no such start. Stays set.
  bool new_sender() const noexcept { return new_sender_; }
  // The last packet of the stream looked at ended a picture.
  bool picture_ended() const noexcept { return picture_ended_; }
  // That picture was handed over: the next one has to end first.
  void picture_taken() noexcept { picture_ended_ = false; }

 private:
  std::vector<std::uint8_t> types_;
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
  bool new_sender_ = false;
};

// The H.264 unit type an RTP packet's payload begins with (inside an aggregate STAP-A, its first
// unit after an access unit delimiter; inside a fragment FU-A, the fragmented unit's on its first
// fragment), or -1 when the `n` bytes hold no payload.
int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept;

// The payload types of an SDP media line ("m=video 5004 RTP/AVP 96 98": 96 and 98); those
// outside 0-127 are left out.
std::vector<std::uint8_t> media_payload_types(const std::string& media_line);

}  // namespace tarvik::video
