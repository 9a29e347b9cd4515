// The drone's H.264/RTP stream: its payload type, the sender a receiver admits, and its SDP
// description (StreamConfig.generate_sdp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::video {

// The payload type of the drone's H.264 stream.
inline constexpr std::uint8_t kVideoPayloadType = 98;

// True for a dotted-quad IPv4 address ("192.168.100.1").
bool is_ipv4_address(std::string_view text) noexcept;

// The drone's address a receiver admits, in network order; ValueError (the drone_ip rule) when
// `source_ip` is not a dotted-quad IPv4 address.
std::uint32_t stream_source(std::string_view source_ip);

// ValueError unless `port` is a UDP port number (1-65535), naming it.
void check_rtp_port(std::int64_t port);

// The description: version, origin, session name, connection, timing, one H.264 video medium
// (payload type 98, 90000 Hz) on UDP `port`, and a source filter that admits packets from
// `source_ip` only. LF-ended lines. ValueError when `source_ip` is not an IPv4 address or
// `port` no port number.
std::string sdp_description(std::int64_t port, std::string_view source_ip);

}  // namespace tarvik::video
