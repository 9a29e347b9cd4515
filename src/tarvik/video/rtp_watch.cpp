#include "tarvik/video/rtp_watch.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace tarvik::video {

namespace {

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint16_t seq_of(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }

// How far `a` runs ahead of `b` (negative: behind), across the wrap.
int ahead(std::uint16_t a, std::uint16_t b) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// Where an RTP packet's payload begins (`at`) and ends (`end`), as FFmpeg's demuxer takes them:
// past the CSRCs and a header extension, without the padding (its count in the last byte;
// ignored when it exceeds the packet). `n` bytes of the `size`-byte datagram are at hand: when
// the last byte is not, the most padding it could hold is assumed. False: no payload.
bool payload(const std::uint8_t* packet, std::size_t n, std::size_t size, std::size_t* at, std::size_t* end) noexcept {
  if (n < 12 || size < n) return false;
  std::size_t e = size;
  if (packet[0] & 0x20) {
    const std::size_t pad = n == size ? packet[size - 1] : std::min<std::size_t>(255, size - 12);
    if (size >= 12 + pad) e = size - pad;
  }
  std::size_t a = 12 + std::size_t{4} * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {  // header extension: four bytes, then its length in 32-bit words
    if (n < a + 4 || e < a + 4) return false;
    a += 4 + std::size_t{4} * ((std::size_t{packet[a + 2]} << 8) | packet[a + 3]);
  }
  if (a >= e || a >= n) return false;
  *at = a;
  *end = std::min(e, n);
  return true;
}

// The type of the H.264 unit an RTP payload begins with as FFmpeg's depacketizer takes it (a
// single unit 1-23, an aggregate STAP-A 24 or a fragment FU-A 28), or -1: no payload, or a type
// it drops (undefined, other aggregates and fragments).
int carried_unit(const std::uint8_t* packet, std::size_t n, std::size_t size) noexcept {
  std::size_t at = 0, end = 0;
  if (!payload(packet, n, size, &at, &end)) return -1;
  const int type = packet[at] & 0x1F;
  return (type >= 1 && type <= 24) || type == 28 ? type : -1;
}

int first_unit(const std::uint8_t* packet, std::size_t n, std::size_t size) noexcept {
  std::size_t at = 0, end = 0;
  if (!payload(packet, n, size, &at, &end)) return -1;
  const int type = packet[at] & 0x1F;
  if (type == 28) return end > at + 1 && (packet[at + 1] & 0x80) ? packet[at + 1] & 0x1F : -1;
  if (type != 24) return type;
  // STAP-A: units of a 16-bit size each; an access unit delimiter first is passed over.
  at += 1;
  for (int unit = 0; unit < 2; ++unit) {
    if (end < at + 3) return -1;
    const std::size_t length = (std::size_t{packet[at]} << 8) | packet[at + 1];
    const int inner = packet[at + 2] & 0x1F;
    if (inner != 9 || unit == 1) return inner;
    at += 2 + length;
  }
  return -1;
}

}  // namespace

bool RtpWatch::of_stream(const std::uint8_t* head, std::size_t n) const noexcept {
  if (n < 12 || (head[0] >> 6) != 2) return false;
  // RTCP's packet types (200-204 with the marker bit's place) are no payload type of a stream.
  if (head[1] >= 192 && head[1] <= 223) return false;
  return std::find(types_.begin(), types_.end(), static_cast<std::uint8_t>(head[1] & 0x7F)) != types_.end();
}

bool RtpWatch::look(const std::uint8_t* head, std::size_t n, std::size_t size) noexcept {
  new_picture_ = false;
  if (!of_stream(head, n)) return false;
  // A packet without a unit the demuxer takes (a keep-alive, an undefined unit) changes nothing.
  if (carried_unit(head, n, size) < 0) return true;
  const std::uint32_t ssrc = be32(head + 8);
  const std::uint32_t stamp = be32(head + 4);
  const std::uint16_t seq = seq_of(head);
  // The sequence a reorder queue follows: the newest number it took, of whichever sender. A
  // number behind it is dropped as late.
  const bool seen_before = have_last_ && ssrc == last_ssrc_ && seq == last_seq_;
  if (!have_sender_) {
    have_sender_ = true;
    sender_ = ssrc;
    queue_seq_ = seq;
  } else if (!seen_before) {
    if (ahead(seq, queue_seq_) >= 0) {
      if (drops_late_ && ahead(seq, queue_seq_) > 1) ++gaps_;  // the queue waits for those between
      queue_seq_ = seq;
      sender_ = ssrc;
    } else if (drops_late_) {
      return true;
    }
  }
  const bool same_sender = have_last_ && ssrc == last_ssrc_;
  // The same packet again, or an older one of the same sender (repeated, or late): nothing new.
  // One far behind is the sender restarted (its numbers begun afresh): followed as new.
  if (same_sender && ahead(seq, last_seq_) <= 0 && ahead(seq, last_seq_) >= -kRestartJump) return true;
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

int first_unit_type(const std::uint8_t* packet, std::size_t n) noexcept { return first_unit(packet, n, n); }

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
