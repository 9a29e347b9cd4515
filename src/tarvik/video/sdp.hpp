// The SDP description of the drone's H.264/RTP stream and the temporary session file that
// holds it while the demuxer reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::video {

// The payload type of the drone's H.264 stream.
inline constexpr std::uint8_t kVideoPayloadType = 98;

// Prefix and suffix of the viewer's SDP session files.
inline constexpr std::string_view kSdpPrefix = "drone_video_";
inline constexpr std::string_view kSdpSuffix = ".sdp";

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

// The directory for temporary files: TMPDIR, TEMP or TMP when set, else /tmp.
std::string temp_directory();

// Creates "<temp dir>/<prefix><random><suffix>" exclusively, readable and writable by its owner
// only, writes `content` and closes it; returns the absolute path. A failure throws an OSError
// (errno and path in the text); a file whose writing failed is removed first.
std::string write_temp_file(std::string_view prefix, std::string_view suffix, std::string_view content);

// Removes the file at `path` if one exists there (errors of the removal are ignored). True when a
// file existed; false for an empty path or a missing (or untestable) file.
bool remove_if_present(const std::string& path) noexcept;

}  // namespace tarvik::video
