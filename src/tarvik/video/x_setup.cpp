/*
 * Builds the X11 client's opening message and judges the server's reply from the bytes gathered so
 * far, both in the byte order the caller picks.
 */
#include "tarvik/video/x_setup.hpp"

namespace tarvik::video {

namespace {
// `out` must already reach past at + 1; nothing grows here.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v, bool little) {
  const auto lo = static_cast<std::uint8_t>(v & 0xFF), hi = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  out[at] = little ? lo : hi;
  out[at + 1] = little ? hi : lo;
}

void append_padded(std::vector<std::uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  // The outer % 4 keeps aligned lengths unpadded: 18 bytes gain 2 zeros, 16 gain none.
  out.resize(out.size() + (4 - bytes.size() % 4) % 4, 0);
}
}  // namespace

std::vector<std::uint8_t> x_setup_request(bool little_endian, std::string_view auth_name, std::string_view auth_data) {
  // Lengths are 16 bits on the wire: longer ones are not sent at all.
  if (auth_name.size() > 0xFFFF || auth_data.size() > 0xFFFF) auth_name = auth_data = {};
  // Zero-filled, so the minor version at offset 4 and the unused bytes need no writes.
  std::vector<std::uint8_t> out(12, 0);
  out[0] = little_endian ? 'l' : 'B';
  put16(out, 2, 11, little_endian);  // protocol 11.0
  put16(out, 6, auth_name.size(), little_endian);
  put16(out, 8, auth_data.size(), little_endian);
  append_padded(out, auth_name);
  append_padded(out, auth_data);
  return out;
}

XSetupReply judge_x_setup_reply(const std::uint8_t* data, std::size_t n, bool little_endian) noexcept {
  if (n == 0) return XSetupReply::Incomplete;
  // One byte settles a refusal, before the length has come.
  if (data[0] != 1) return XSetupReply::Refused;  // 0: failed, 2: authenticate
  if (n < 8) return XSetupReply::Incomplete;
  const std::size_t units = little_endian ? (data[6] | (data[7] << 8)) : ((data[6] << 8) | data[7]);
  // 2 units need 16 bytes in all; surplus bytes still count as accepted.
  return n >= 8 + 4 * units ? XSetupReply::Accepted : XSetupReply::Incomplete;
}

}  // namespace tarvik::video
