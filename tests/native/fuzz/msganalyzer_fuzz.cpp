// The reader of mixed MAVLink and UWB streams on garbage runs between good frames of both kinds.
// The first input byte picks the size of the pieces the stream arrives in and whether heads are
// printed; the rest makes the garbage (see reader_fuzz.hpp for what is checked; the printing
// changes nothing either).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "../uwb_test_frames.hpp"
#include "reader_fuzz.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/intake/msganalyzer.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/orvo/intake/uwb.hpp"

using namespace tarvik::orvo;
using reader_fuzz::Bytes;

namespace {

// No byte past the first may begin a frame of either kind, but at `inner` (where a carried
// frame begins).
bool clean(const Bytes& f, std::size_t inner = 0) {
  for (std::size_t k = 1; k < f.size(); ++k)
    if ((f[k] == mavlink::kMarkerV1 || f[k] == 0x54 || f[k] == 0x55) && k != inner) return false;
  return true;
}

bool carries(std::size_t k) { return k % 8 == 5; }

// The frame good frame k carries in its text: a PLANE_ACK of this host's sender unlike every
// good frame.
Bytes carried_frame(std::size_t k) {
  tarvik::LiveValues& ids = runtime_values();
  for (int v = 0;; ++v) {
    Bytes f = uwb_test_frames::frame_from(ids.get("mavlink_system_id").to_int64(), ids.get("mavlink_component_id").to_int64(),
                                          "PLANE_ACK",
                                          {{"token", tarvik::Value(static_cast<std::int64_t>(k % 80))},
                                           {"result", tarvik::Value(2)},
                                           {"plane_id", tarvik::Value(static_cast<std::int64_t>(k / 80 % 80))},
                                           {"type", tarvik::Value(v % 80)},
                                           {"cmd", tarvik::Value(v / 80)}});
    if (clean(f)) return f;
  }
}

// The k-th good frame, each different: mostly PLANE_ACKs from the command and the file
// component, now and then a UWB heartbeat (longer than the longest MAVLink frame) or location
// response, or a status text whose text carries a whole frame.
Bytes good_frame(std::size_t k) {
  static std::vector<Bytes> made;
  while (made.size() <= k) {
    const std::size_t i = made.size();
    tarvik::LiveValues& ids = runtime_values();
    const auto sys = ids.get("mavlink_system_id").to_int64();
    const auto command = ids.get("mavlink_component_id").to_int64();
    const auto file = ids.get("mavlink_component_file_id").to_int64();
    for (int v = 0;; ++v) {
      Bytes f;
      const auto fill = static_cast<std::uint8_t>((i + static_cast<std::size_t>(v)) % 0x50);
      std::size_t inner_at = 0;
      if (i % 8 == 0) f = uwb_test_frames::heartbeat(fill);
      else if (i % 8 == 3) f = uwb_test_frames::location_response(fill);
      else if (carries(i)) {
        // A status text whose text holds a whole frame: header, id, severity, "x".
        const Bytes inner = carried_frame(i);
        inner_at = 6 + 4 + 1 + 1;
        f = uwb_test_frames::frame_from(sys, command, "STATUSTEXT",
                                        {{"id", tarvik::Value(static_cast<std::int64_t>(i % 80))},
                                         {"severity", tarvik::Value(v % 80)},
                                         {"text", tarvik::Value::bytes("x" + std::string(inner.begin(), inner.end()) +
                                                                       static_cast<char>(i / 80 % 0x50))}},
                                        static_cast<std::int64_t>(i % 80));
      } else
        // Field values below the bytes that begin frames; the checksum varies with the last one.
        f = uwb_test_frames::frame_from(sys, i % 2 ? file : command, "PLANE_ACK",
                                        {{"token", tarvik::Value(static_cast<std::int64_t>(i % 80))},
                                         {"result", tarvik::Value(1)},
                                         {"cmd", tarvik::Value(static_cast<std::int64_t>(i / 80 % 80))},
                                         {"type", tarvik::Value(v % 80)},
                                         {"plane_id", tarvik::Value(v / 80)}},
                                        static_cast<std::int64_t>(i % 80));
      if (clean(f, inner_at)) {
        made.push_back(std::move(f));
        break;
      }
    }
  }
  return made[k];
}

std::size_t verified(const Bytes& s, std::size_t i) {
  if (i + 1 >= s.size()) return 0;
  if (s[i] == mavlink::kMarkerV1) {
    const std::size_t len = s[i + 1] + FrameReader::kFrameOverhead;
    if (i + len > s.size()) return 0;
    return frame_checksum_holds(std::span<const std::uint8_t>(s.data() + i, len)) ? len : 0;
  }
  const uwb::KindDef* kind = uwb::find_kind(s[i], s[i + 1]);
  if (!kind || i + kind->len > s.size()) return 0;
  return uwb::check_holds(*kind, std::span<const std::uint8_t>(s.data() + i, kind->len)) ? kind->len : 0;
}

// The bytes a frame of either kind begun at s[i] takes.
std::size_t claim(const Bytes& s, std::size_t i) {
  if (i + 1 >= s.size()) return 0;
  if (s[i] == mavlink::kMarkerV1) return s[i + 1] + FrameReader::kFrameOverhead;
  const uwb::KindDef* kind = uwb::find_kind(s[i], s[i + 1]);
  return kind ? kind->len : 0;
}

void quiet(std::string_view, bool) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tarvik::diag::set_sink(&quiet);
  const std::size_t piece = 1 + data[0] % 97;
  const bool print_heads = data[0] & 0x80;
  reader_fuzz::Stream s = reader_fuzz::make_stream(data + 1, size - 1, &good_frame, 12);
  for (std::size_t k = 0; k < s.good.size(); ++k)
    if (carries(k)) s.good[k].carried = carried_frame(k);
  auto read_with = [&](std::size_t p, bool heads) {
    auto buffer = std::make_shared<tarvik::system::Buffer>();
    MsgAnalyzer reader(buffer);
    reader.set_print_heads(heads);
    return reader_fuzz::read_in_pieces(*buffer, reader, s.bytes, p, [](const MsgAnalyzer::Received& r) {
      return r.uwb ? r.uwb->bytes : *r.message->msgbuf;
    });
  };
  // Printing heads changes nothing.
  if (reader_fuzz::frames(read_with(s.bytes.size(), print_heads)) != reader_fuzz::frames(read_with(s.bytes.size(), false)))
    std::abort();
  reader_fuzz::check(s, piece, [&](std::size_t p) { return read_with(p, print_heads); }, &verified, &claim);
  return 0;
}
