// The frame reader on arbitrary streams followed by clean frames. The first input byte picks
// the size of the pieces the stream arrives in. What comes out must not depend on the pieces,
// every frame handed out must be bytes of the stream in order, and the clean frames at the
// end must come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "reader_fuzz.hpp"
#include "tarvik/orvo/mavanalyzer.hpp"
#include "tarvik/orvo/mavlink_codec.hpp"

using namespace tarvik::orvo;
using reader_fuzz::Bytes;

namespace {

// Frames whose bytes never hold a start byte past the first, so they end the stream cleanly.
reader_fuzz::Tail clean_tail() {
  reader_fuzz::Tail out;
  mavlink::Codec codec(1, 1);
  for (int i = 0; i < 24; ++i) {
    mavlink::Message m = mavlink::Message::make("PLANE_ACK", {i, 1, 2, 3, 4});
    codec.set_seq(i);
    Bytes f = codec.pack(m);
    bool stray = false;
    for (std::size_t k = 1; k < f.size(); ++k) stray |= f[k] == mavlink::kMarkerV1;
    if (!stray) out.add(f);
  }
  return out;
}

std::vector<Bytes> read_all(const Bytes& stream, std::size_t piece) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MavAnalyzer reader(buffer);
  return reader_fuzz::read_in_pieces(*buffer, reader, stream, piece,
                                     [](const mavlink::Message& m) { return *m.msgbuf; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const reader_fuzz::Tail tail = clean_tail();
  const std::size_t piece = 1 + data[0] % 97;
  Bytes stream(data + 1, data + size);
  stream.insert(stream.end(), tail.bytes.begin(), tail.bytes.end());

  std::vector<Bytes> whole = read_all(stream, stream.size());
  if (read_all(stream, piece) != whole) std::abort();
  if (!reader_fuzz::frames_of_stream(stream, whole, tail)) std::abort();
  return 0;
}
