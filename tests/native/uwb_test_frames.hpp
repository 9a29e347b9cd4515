// UWB frames of the positioning module for the tests, laid out byte by byte, and MAVLink frames
// from a given sender.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <string>
#include <vector>

#include "telemetry_frames.hpp"

namespace uwb_test_frames {

using Bytes = std::vector<std::uint8_t>;

// `body` and its check byte: the low 8 bits of the plain sum.
inline Bytes with_check(Bytes body) {
  body.push_back(static_cast<std::uint8_t>(std::accumulate(body.begin(), body.end(), 0u) & 0xFF));
  return body;
}

inline Bytes heartbeat(std::uint8_t fill = 0x11) {
  Bytes f(896, fill);
  f[0] = 0x55;
  f[1] = 0x00;
  f[895] = 0xEE;
  return f;
}

inline Bytes location_response(std::uint8_t fill = 0x00) {
  Bytes body(27, fill);
  body[0] = 0x55;
  body[1] = 0x03;
  return with_check(body);
}

// A state frame with mode byte `mode` and the stations' coordinates in millimetres.
inline Bytes state_frame(std::uint8_t mode = 0x10, std::initializer_list<int> coords_mm = {}) {
  Bytes body(127, 0);
  body[0] = 0x54;
  body[17] = mode;
  std::size_t at = 19;
  for (int mm : coords_mm) {
    auto v = static_cast<std::uint32_t>(mm) & 0xFFFFFF;
    body[at++] = static_cast<std::uint8_t>(v);
    body[at++] = static_cast<std::uint8_t>(v >> 8);
    body[at++] = static_cast<std::uint8_t>(v >> 16);
  }
  return with_check(body);
}

// A frame of a dialect message sent by system `sys`, component `comp`.
inline Bytes frame_from(std::int64_t sys, std::int64_t comp, const std::string& name,
                        const telemetry_frames::Fields& fields = {}, std::int64_t seq = 0) {
  tarvik::orvo::mavlink::Codec codec(sys, comp);
  codec.set_seq(seq);
  auto m = telemetry_frames::message(name, fields);
  return codec.pack(m);
}

}  // namespace uwb_test_frames
