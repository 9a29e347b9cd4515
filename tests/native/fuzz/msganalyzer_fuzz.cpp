// The reader of mixed MAVLink and UWB streams on arbitrary bytes followed by clean frames. The
// first input byte picks the size of the pieces the stream arrives in and whether heads are
// printed. What comes out must depend neither on the pieces nor on the printing, every frame
// handed out must be bytes of the stream in order, and the clean frames at the end must come
// out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/msganalyzer.hpp"
#include "tarvik/orvo/runtime_config.hpp"

using namespace tarvik::orvo;
using tarvik::WaitClock;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Tail {
  Bytes bytes;
  Bytes last;  // the last frame of `bytes`
};

// No byte past the first may begin a frame of either kind, so the tail ends the stream cleanly
// wherever a false frame before it stops.
bool clean(const Bytes& f) {
  for (std::size_t k = 1; k < f.size(); ++k)
    if (f[k] == mavlink::kMarkerV1 || f[k] == 0x54 || f[k] == 0x55) return false;
  return true;
}

// Longer than a UWB heartbeat and the longest MAVLink frame together, so that every false frame
// begun before it has its bytes.
Tail clean_tail() {
  Tail out;
  tarvik::LiveValues& ids = runtime_values();
  auto sys = ids.get("mavlink_system_id").to_int64();
  mavlink::Codec command(sys, ids.get("mavlink_component_id").to_int64());
  mavlink::Codec file(sys, ids.get("mavlink_component_file_id").to_int64());
  Bytes heartbeat(896, 0x11);
  heartbeat[0] = 0x55;
  heartbeat[895] = 0xEE;
  Bytes location(28, 0);
  location[0] = 0x55;
  location[1] = 0x03;
  location[27] = 0x58;
  auto add = [&](const Bytes& f) {
    if (!clean(f)) return;
    out.bytes.insert(out.bytes.end(), f.begin(), f.end());
    out.last = f;
  };
  // Few frames to decode, many bytes: heartbeats between the MAVLink frames.
  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 0) add(heartbeat);
    mavlink::Message m = mavlink::Message::make("PLANE_ACK", {i, 1, 2, 3, 4});
    mavlink::Codec& codec = i % 2 ? file : command;
    codec.set_seq(i);
    add(codec.pack(m));
    if (i % 3 == 0) add(location);
  }
  return out;
}

Bytes bytes_of(const MsgAnalyzer::Received& r) {
  return r.uwb ? r.uwb->bytes : *r.message->msgbuf;
}

std::vector<Bytes> read_all(const Bytes& stream, std::size_t piece, bool print_heads) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MsgAnalyzer reader(buffer);
  reader.set_print_heads(print_heads);
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    std::size_t n = std::min(piece, stream.size() - at);
    buffer->set_data(std::span<const std::uint8_t>(stream.data() + at, n));
    while (auto r = reader.next(WaitClock::now())) out.push_back(bytes_of(*r));
  }
  return out;
}

void quiet(std::string_view, bool) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tarvik::diag::set_sink(&quiet);
  static const Tail tail = clean_tail();
  const std::size_t piece = 1 + data[0] % 97;
  const bool print_heads = data[0] & 0x80;
  Bytes stream(data + 1, data + size);
  stream.insert(stream.end(), tail.bytes.begin(), tail.bytes.end());

  std::vector<Bytes> whole = read_all(stream, stream.size(), false);
  if (read_all(stream, piece, print_heads) != whole) std::abort();

  std::size_t at = 0;
  for (const Bytes& f : whole) {
    auto it = std::search(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(), f.begin(), f.end());
    if (it == stream.end()) std::abort();
    at = static_cast<std::size_t>(it - stream.begin()) + f.size();
  }
  if (whole.empty() || whole.back() != tail.last) std::abort();
  return 0;
}
