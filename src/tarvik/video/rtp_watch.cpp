#include "tarvik/video/rtp_watch.hpp"

#include <algorithm>
#include <sstream>

namespace tarvik::video {

bool RtpWatch::look(const std::uint8_t* head, std::size_t n) noexcept {
  if (n < 12 || (head[0] >> 6) != 2) return false;
  const std::uint8_t type = head[1] & 0x7F;
  // RTCP's packet types (200-204 with the marker bit's place) are no payload type of a stream.
  if (head[1] >= 192 && head[1] <= 223) return false;
  if (std::find(types_.begin(), types_.end(), type) == types_.end()) return false;
  const std::uint32_t ssrc = (std::uint32_t{head[8]} << 24) | (std::uint32_t{head[9]} << 16) |
                             (std::uint32_t{head[10]} << 8) | std::uint32_t{head[11]};
  const auto seq = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  const bool same_sender = have_last_ && ssrc == last_ssrc_;
  if (same_sender && seq == last_seq_) return true;
  picture_ended_ = (head[1] & 0x80) != 0 && same_sender && seq == static_cast<std::uint16_t>(last_seq_ + 1);
  have_last_ = true;
  last_ssrc_ = ssrc;
  last_seq_ = seq;
  return true;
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
