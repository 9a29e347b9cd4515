// What the frame readers' fuzz targets share: a stream of arbitrary bytes is followed by a tail
// of clean frames; it is read whole and in pieces, and what comes out is checked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/system/buffer.hpp"

namespace reader_fuzz {

using Bytes = std::vector<std::uint8_t>;

struct Tail {
  Bytes bytes;
  Bytes last;  // the last frame of `bytes`
  void add(const Bytes& frame) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    last = frame;
  }
};

// Feeds `stream` to `buffer` in pieces of `piece` bytes and after each takes every frame
// `reader` has complete (`bytes_of` gives a frame's bytes).
template <class Reader, class BytesOf>
std::vector<Bytes> read_in_pieces(tarvik::system::Buffer& buffer, Reader& reader, const Bytes& stream,
                                  std::size_t piece, BytesOf bytes_of) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    std::size_t n = std::min(piece, stream.size() - at);
    buffer.set_data(std::span<const std::uint8_t>(stream.data() + at, n));
    while (auto m = reader.next(tarvik::WaitClock::now())) out.push_back(bytes_of(*m));
  }
  return out;
}

// Every frame handed out is bytes of the stream, in order, and the last is the tail's last.
inline bool frames_of_stream(const Bytes& stream, const std::vector<Bytes>& frames, const Tail& tail) {
  std::size_t at = 0;
  for (const Bytes& f : frames) {
    auto it = std::search(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(), f.begin(), f.end());
    if (it == stream.end()) return false;
    at = static_cast<std::size_t>(it - stream.begin()) + f.size();
  }
  return !frames.empty() && frames.back() == tail.last;
}

}  // namespace reader_fuzz
