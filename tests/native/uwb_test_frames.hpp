// UWB frames of the positioning module for the reader tests, laid out byte by byte, and MAVLink
// frames from a given sender.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <vector>

#include "telemetry_frames.hpp"

namespace uwb_test_frames {

using Bytes = std::vector<std::uint8_t>;

inline std::uint8_t sum_check(const Bytes& body) {
  return static_cast<std::uint8_t>(std::accumulate(body.begin(), body.end(), 0u) & 0xFF);
}

inline Bytes heartbeat(std::uint8_t fill = 0x11) {
  Bytes f(896, fill);
  f[0] = 0x55;
  f[1] = 0x00;
  f[895] = 0xEE;
  return f;
}

inline Bytes location_response() {
  Bytes f(28, 0);
  f[0] = 0x55;
  f[1] = 0x03;
  f[27] = 0x58;
  return f;
}

// A state frame in normal mode with the stations' coordinates in millimetres.
inline Bytes state_frame(std::initializer_list<int> coords_mm = {}) {
  Bytes f(127, 0);
  f[0] = 0x54;
  f[17] = 0x10;
  std::size_t at = 19;
  for (int mm : coords_mm) {
    auto v = static_cast<std::uint32_t>(mm) & 0xFFFFFF;
    f[at++] = static_cast<std::uint8_t>(v);
    f[at++] = static_cast<std::uint8_t>(v >> 8);
    f[at++] = static_cast<std::uint8_t>(v >> 16);
  }
  f.push_back(sum_check(f));
  return f;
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
