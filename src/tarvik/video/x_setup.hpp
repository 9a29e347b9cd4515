// The X connection setup as the display check speaks it, without the X library: the request
// (with an authorization when one is given) and the judgement of the server's reply as its bytes
// come in. Plain bytes, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvik::video {

// The setup request for protocol 11.0 in the given byte order, naming the authorization
// protocol `auth_name` with `auth_data` (both empty: none).
std::vector<std::uint8_t> x_setup_request(bool little_endian, std::string_view auth_name, std::string_view auth_data);

enum class XSetupReply { Incomplete, Accepted, Refused };

// Judges the first `n` bytes of the server's reply (in the byte order of the request).
// Accepted only for a success reply (first byte 1) whose whole length has come: 8 bytes and
// the count of 4-byte units in bytes 6-7. Refused for a failure, a request to authenticate or
// anything else at once; Incomplete while more bytes are needed.
XSetupReply judge_x_setup_reply(const std::uint8_t* data, std::size_t n, bool little_endian) noexcept;

}  // namespace tarvik::video
