// The reader of mixed MAVLink and UWB streams on arbitrary bytes followed by clean frames. The
// first input byte picks the size of the pieces the stream arrives in and whether heads are
// printed. What comes out must depend neither on the pieces nor on the printing, every frame
// handed out must be bytes of the stream in order, and the clean frames at the end must come
// out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "../uwb_test_frames.hpp"
#include "reader_fuzz.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/msganalyzer.hpp"
#include "tarvik/orvo/runtime_config.hpp"

using namespace tarvik::orvo;
using reader_fuzz::Bytes;

namespace {

// No byte past the first may begin a frame of either kind, so the tail ends the stream cleanly
// wherever a false frame before it stops.
bool clean(const Bytes& f) {
  for (std::size_t k = 1; k < f.size(); ++k)
    if (f[k] == mavlink::kMarkerV1 || f[k] == 0x54 || f[k] == 0x55) return false;
  return true;
}

// Longer than a UWB heartbeat and the longest MAVLink frame together, so that every false frame
// begun before it has its bytes; few frames to decode, many bytes: heartbeats between the
// MAVLink frames.
reader_fuzz::Tail clean_tail() {
  reader_fuzz::Tail out;
  tarvik::LiveValues& ids = runtime_values();
  const auto sys = ids.get("mavlink_system_id").to_int64();
  const auto command = ids.get("mavlink_component_id").to_int64();
  const auto file = ids.get("mavlink_component_file_id").to_int64();
  auto add = [&](const Bytes& f) {
    if (clean(f)) out.add(f);
  };
  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 0) add(uwb_test_frames::heartbeat());
    add(uwb_test_frames::frame_from(sys, i % 2 ? file : command, "PLANE_ACK",
                                    {{"token", tarvik::Value(i)}, {"result", tarvik::Value(1)}}, i));
    if (i % 3 == 0) add(uwb_test_frames::location_response());
  }
  return out;
}

std::vector<Bytes> read_all(const Bytes& stream, std::size_t piece, bool print_heads) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MsgAnalyzer reader(buffer);
  reader.set_print_heads(print_heads);
  return reader_fuzz::read_in_pieces(*buffer, reader, stream, piece, [](const MsgAnalyzer::Received& r) {
    return r.uwb ? r.uwb->bytes : *r.message->msgbuf;
  });
}

void quiet(std::string_view, bool) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tarvik::diag::set_sink(&quiet);
  static const reader_fuzz::Tail tail = clean_tail();
  const std::size_t piece = 1 + data[0] % 97;
  const bool print_heads = data[0] & 0x80;
  Bytes stream(data + 1, data + size);
  stream.insert(stream.end(), tail.bytes.begin(), tail.bytes.end());

  std::vector<Bytes> whole = read_all(stream, stream.size(), false);
  if (read_all(stream, piece, print_heads) != whole) std::abort();
  if (!reader_fuzz::frames_of_stream(stream, whole, tail)) std::abort();
  return 0;
}
