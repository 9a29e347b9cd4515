// A recorded stream of whole version 1 frames, back to back, read from a file and cut the way
// the analyzer thread cuts it (payload length plus 8 bytes per frame).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_message.hpp"

struct StreamFrames {
  tarvik::orvo::mavlink::Bytes bytes;
  std::vector<std::span<const std::uint8_t>> frames;  // views into bytes
};

inline StreamFrames read_stream_frames(const char* path) {
  StreamFrames s;
  std::ifstream in(path, std::ios::binary);
  s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (std::size_t at = 0; at + 8 <= s.bytes.size();) {
    std::size_t len = static_cast<std::size_t>(s.bytes[at + 1]) + 8;
    s.frames.emplace_back(s.bytes.data() + at, len);
    at += len;
  }
  return s;
}
