// The frame reader on arbitrary streams followed by clean frames. The first input byte picks
// the size of the pieces the stream arrives in. What comes out must not depend on the pieces,
// every frame handed out must be bytes of the stream in order, and the clean frames at the
// end must come out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tarvik/orvo/mavanalyzer.hpp"
#include "tarvik/orvo/mavlink_codec.hpp"

using namespace tarvik::orvo;
using tarvik::WaitClock;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Tail {
  Bytes bytes;
  Bytes last;  // the last frame of `bytes`
};

// Frames whose bytes never hold a start byte past the first, so they end the stream cleanly.
Tail clean_tail() {
  Tail out;
  mavlink::Codec codec(1, 1);
  for (int i = 0; i < 24; ++i) {
    mavlink::Message m = mavlink::Message::make("PLANE_ACK", {i, 1, 2, 3, 4});
    codec.set_seq(i);
    Bytes f = codec.pack(m);
    bool stray = false;
    for (std::size_t k = 1; k < f.size(); ++k) stray |= f[k] == mavlink::kMarkerV1;
    if (stray) continue;
    out.bytes.insert(out.bytes.end(), f.begin(), f.end());
    out.last = f;
  }
  return out;
}

std::vector<Bytes> read_all(const Bytes& stream, std::size_t piece) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MavAnalyzer reader(buffer);
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    std::size_t n = std::min(piece, stream.size() - at);
    buffer->set_data(std::span<const std::uint8_t>(stream.data() + at, n));
    while (auto m = reader.next(WaitClock::now())) out.push_back(*m->msgbuf);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Tail tail = clean_tail();
  const std::size_t piece = 1 + data[0] % 97;
  Bytes stream(data + 1, data + size);
  stream.insert(stream.end(), tail.bytes.begin(), tail.bytes.end());

  std::vector<Bytes> whole = read_all(stream, stream.size());
  if (read_all(stream, piece) != whole) std::abort();

  std::size_t at = 0;
  for (const Bytes& f : whole) {
    auto it = std::search(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(), f.begin(), f.end());
    if (it == stream.end()) std::abort();
    at = static_cast<std::size_t>(it - stream.begin()) + f.size();
  }
  if (whole.empty() || whole.back() != tail.last) std::abort();
  return 0;
}
