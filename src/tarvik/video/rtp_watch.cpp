#include "tarvik/video/rtp_watch.hpp"

#include <algorithm>
#include <sstream>

namespace tarvik::video {

namespace {

// The type of the H.264 unit an RTP payload begins with as FFmpeg's depacketizer takes it (a
// single unit 1-23, an aggregate STAP-A 24 or a fragment FU-A 28), or -1: no payload, or a type
// it drops (undefined, other aggregates and fragments).
int carried_unit(const std::uint8_t* packet, std::size_t n) noexcept {
  std::size_t at = 12 + std::size_t{4} * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {
    if (n < at + 4) return -1;
    at += 4 + std::size_t{4} * ((std::size_t{packet[at + 2]} << 8) | packet[at + 3]);
  }
  if (n <= at) return -1;
  const int type = packet[at] & 0x1F;
  return (type >= 1 && type <= 24) || type == 28 ? type : -1;
}

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

bool RtpWatch::look(const std::uint8_t* head, std::size_t n) noexcept {
  new_picture_ = false;
  if (n < 12 || (head[0] >> 6) != 2) return false;
  const std::uint8_t type = head[1] & 0x7F;
  // RTCP's packet types (200-204 with the marker bit's place) are no payload type of a stream.
  if (head[1] >= 192 && head[1] <= 223) return false;
  if (std::find(types_.begin(), types_.end(), type) == types_.end()) return false;
  // A packet without a unit the demuxer takes (a keep-alive, an undefined unit) changes nothing.
  if (carried_unit(head, n) < 0) return true;
  const std::uint32_t ssrc = be32(head + 8);
  const std::uint32_t stamp = be32(head + 4);
  const auto seq = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  // The sequence a reorder queue follows: the newest number it took, of whichever sender. A
  // number behind it is dropped as late; a sender that begins afresh behind it is a new sender.
  const bool seen_before = have_last_ && ssrc == last_ssrc_ && seq == last_seq_;
  if (!have_sender_) {
    have_sender_ = true;
    sender_ = ssrc;
    queue_seq_ = seq;
  } else if (!seen_before) {
    if (static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - queue_seq_)) >= 0) {
      queue_seq_ = seq;
      sender_ = ssrc;
    } else if (ssrc != sender_ && first_unit_type(head, n) == 7) {
      new_sender_ = true;
    }
  }
  const bool same_sender = have_last_ && ssrc == last_ssrc_;
  // The same packet again, or an older one of the same sender (repeated, or late): nothing new.
  if (same_sender && static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - last_seq_)) <= 0) return true;
  // A picture begins with the first packet of a new timestamp, of another sender, or after the
  // packet that ended the last one (a sender whose timestamps stand still).
  new_picture_ = !same_sender || stamp != last_stamp_ || last_marker_;
  last_marker_ = (head[1] & 0x80) != 0;
  pictures_came_ = pictures_came_ || new_picture_;
  picture_ended_ = (head[1] & 0x80) != 0 && same_sender && seq == static_cast<std::uint16_t>(last_seq_ + 1);
  have_last_ = true;
  last_ssrc_ = ssrc;
  last_seq_ = seq;
  last_stamp_ = stamp;
  return true;
}

int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept {
  if (n < 12) return -1;
  std::size_t at = 12 + std::size_t{4} * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {  // header extension: four bytes, then its length in 32-bit words
    if (n < at + 4) return -1;
    at += 4 + std::size_t{4} * ((std::size_t{packet[at + 2]} << 8) | packet[at + 3]);
  }
  if (n <= at) return -1;
  const int type = packet[at] & 0x1F;
  if (type == 28) return n > at + 1 && (packet[at + 1] & 0x80) ? packet[at + 1] & 0x1F : -1;
  if (type != 24) return type;
  // STAP-A: units of a 16-bit size each; an access unit delimiter first is passed over.
  at += 1;
  for (int unit = 0; unit < 2; ++unit) {
    if (n < at + 3) return -1;
    const std::size_t size = (std::size_t{packet[at]} << 8) | packet[at + 1];
    const int inner = packet[at + 2] & 0x1F;
    if (inner != 9 || unit == 1) return inner;
    at += 2 + size;
  }
  return -1;
}

std::vector<std::uint8_t> media_payload_types(const std::string& media_line) {
  std::vector<std::uint8_t> types;
  if (media_line.rfind("m=", 0) != 0) return types;
  std::istringstream fields(media_line.substr(2));
  std::string media, port, proto, format;
  if (!(fields >> media >> port >> proto)) return types;
  while (fields >> format) {
    if (format.empty() || format.size() > 3 || !std::all_of(format.begin(), format.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    const int t = std::stoi(format);
    if (t <= 127) types.push_back(static_cast<std::uint8_t>(t));
  }
  return types;
}

}  // namespace tarvik::video
