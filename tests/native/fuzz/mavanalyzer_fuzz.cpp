// The frame reader on garbage runs between good frames. The first input byte picks the size of
// the pieces the stream arrives in; the rest makes the garbage (see reader_fuzz.hpp for what is
// checked).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader_fuzz.hpp"
#include "tarvik/orvo/mavanalyzer.hpp"
#include "tarvik/orvo/mavlink_codec.hpp"

using namespace tarvik::orvo;
using reader_fuzz::Bytes;

namespace {

bool clean(const Bytes& f) {
  for (std::size_t k = 1; k < f.size(); ++k)
    if (f[k] == mavlink::kMarkerV1) return false;
  return true;
}

// The k-th good frame: a PLANE_ACK told apart by its fields, with no start byte past its first.
Bytes good_frame(std::size_t k) {
  static std::vector<Bytes> made;
  while (made.size() <= k) {
    const std::size_t i = made.size();
    // Field values below the start byte; the checksum varies with the last one.
    const auto a = static_cast<std::int64_t>(i % 250), b = static_cast<std::int64_t>(i / 250 % 250);
    mavlink::Codec codec(1, 1);
    codec.set_seq(a);
    for (int v = 0;; ++v) {
      mavlink::Message m = mavlink::Message::make("PLANE_ACK", {a, 1, b, 3, v});
      Bytes f = codec.pack(m);
      if (clean(f)) {
        made.push_back(std::move(f));
        break;
      }
    }
  }
  return made[k];
}

std::size_t verified(const Bytes& s, std::size_t i) {
  if (s[i] != mavlink::kMarkerV1 || i + 1 >= s.size()) return 0;
  const std::size_t len = s[i + 1] + FrameReader::kFrameOverhead;
  if (i + len > s.size()) return 0;
  return frame_checksum_holds(std::span<const std::uint8_t>(s.data() + i, len)) ? len : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  // A tail longer than the longest frame: every false frame begun before it has its bytes.
  const reader_fuzz::Stream s = reader_fuzz::make_stream(data + 1, size - 1, &good_frame, 24);
  auto read = [&](std::size_t p) {
    auto buffer = std::make_shared<tarvik::system::Buffer>();
    MavAnalyzer reader(buffer);
    return reader_fuzz::read_in_pieces(*buffer, reader, s.bytes, p,
                                       [](const mavlink::Message& m) { return *m.msgbuf; });
  };
  reader_fuzz::check(s, piece, read, &verified);
  return 0;
}
