/*
 * Checks the stream's port and sender address, and builds the SDP text only once both have passed;
 * a bad value throws ValueError.
 */
#include "tarvik/video/sdp.hpp"

#include <arpa/inet.h>

#include <string>

#include "tarvik/core/errors.hpp"

namespace tarvik::video {

bool is_ipv4_address(std::string_view text) noexcept {
  if (text.empty() || text.size() > 15) return false;
  char buf[16] = {};
  text.copy(buf, text.size());
  in_addr addr{};
  return inet_pton(AF_INET, buf, &addr) == 1;
}

void check_rtp_port(std::int64_t port) {
  if (port < 1 || port > 65535)
    throw ValueError("RTP port " + std::to_string(port) + " is outside the UDP port range 1-65535");
}

std::uint32_t stream_source(std::string_view source_ip) {
  in_addr a{};
  if (!is_ipv4_address(source_ip) || ::inet_pton(AF_INET, std::string(source_ip).c_str(), &a) != 1)
    throw ValueError("drone_ip must be an IPv4 address in dotted form, not '" + std::string(source_ip) + "'");
  return a.s_addr;
}

std::string sdp_description(std::int64_t port, std::string_view source_ip) {
  check_rtp_port(port);
  // Called only for its ValueError; the result is dropped.
  stream_source(source_ip);
  std::string s =
      "v=0\n"
      "o=- 0 0 IN IP4 0.0.0.0\n"
      "s=DroneStream\n"
      "c=IN IP4 0.0.0.0\n"
      "t=0 0\n"
      "m=video ";
  s += std::to_string(port);
  // Both 98s are literals and must change together with kVideoPayloadType, which the receivers are
  // given.
  s += " RTP/AVP 98\n"
       "a=rtpmap:98 H264/90000\n"
       "a=source-filter: incl IN IP4 * ";
  s += source_ip;
  s += '\n';
  return s;
}

}  // namespace tarvik::video
