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
  // restarted with a new SSRC and sequence) is followed from its second packet on. The same
  // packet looked at again (peeked twice before it is read) changes nothing.
  bool look(const std::uint8_t* head, std::size_t n) noexcept;

  // A packet of the stream has been looked at.
  bool stream_came() const noexcept { return have_last_; }
  // The last packet of the stream looked at ended a picture.
  bool picture_ended() const noexcept { return picture_ended_; }
  // That picture was handed over: the next one has to end first.
  void picture_taken() noexcept { picture_ended_ = false; }

 private:
  std::vector<std::uint8_t> types_;
  bool have_last_ = false;
  std::uint32_t last_ssrc_ = 0;
  std::uint16_t last_seq_ = 0;
  bool picture_ended_ = false;
};

// The payload types of an SDP media line ("m=video 5004 RTP/AVP 96 98": 96 and 98); those
// outside 0-127 are left out.
std::vector<std::uint8_t> media_payload_types(const std::string& media_line);

}  // namespace tarvik::video
