// The frame reader on garbage runs between good frames. The first input byte picks the size of
// the pieces the stream arrives in; the rest makes the garbage (see reader_fuzz.hpp for what is
// checked).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader_fuzz.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/intake/mavanalyzer.hpp"

using namespace tarvik::orvo;
using reader_fuzz::Bytes;

namespace {

// No start byte past the first, but at `inner` (where a carried frame begins).
bool clean(const Bytes& f, std::size_t inner = 0) {
  for (std::size_t k = 1; k < f.size(); ++k)
    if (f[k] == mavlink::kMarkerV1 && k != inner) return false;
  return true;
}

bool carries(std::size_t k) { return k % 5 == 2; }

// The frame good frame k carries in its text (when it carries one): a PLANE_ACK unlike every
// good frame.
Bytes carried_frame(std::size_t k) {
  const auto a = static_cast<std::int64_t>(k % 250), b = static_cast<std::int64_t>(k / 250 % 250);
  mavlink::Codec codec(1, 1);
  for (int v = 0;; ++v) {
    mavlink::Message m = mavlink::Message::make("PLANE_ACK", {a, 2, b, 4, v});
    Bytes f = codec.pack(m);
    if (clean(f)) return f;
  }
}

// The k-th good frame: a PLANE_ACK told apart by its fields, with no start byte past its first;
// every fifth a PLANE_ACK_EXTEND whose text holds a whole frame (carried_frame(k)).
Bytes good_frame(std::size_t k) {
  static std::vector<Bytes> made;
  while (made.size() <= k) {
    const std::size_t i = made.size();
    // Field values below the start byte; the checksum varies with the last one.
    const auto a = static_cast<std::int64_t>(i % 250), b = static_cast<std::int64_t>(i / 250 % 250);
    mavlink::Codec codec(1, 1);
    codec.set_seq(a);
    const Bytes inner = carries(i) ? carried_frame(i) : Bytes{};
    constexpr std::size_t kInnerAt = 6 + 4 + 2 + 3 + 1;  // header, token, plane_id, cmd/result/type, "x"
    for (int v = 0;; ++v) {
      mavlink::Message m = inner.empty()
                               ? mavlink::Message::make("PLANE_ACK", {a, 1, b, 3, v})
                               : mavlink::Message::make("PLANE_ACK_EXTEND",
                                                        {a, 1, b, 3, v % 250, tarvik::Value::bytes("x" + std::string(inner.begin(), inner.end()))});
      Bytes f = codec.pack(m);
      if (clean(f, inner.empty() ? 0 : kInnerAt)) {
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

// The bytes a MAVLink frame begun at s[i] takes.
std::size_t claim(const Bytes& s, std::size_t i) {
  if (s[i] != mavlink::kMarkerV1 || i + 1 >= s.size()) return 0;
  return s[i + 1] + FrameReader::kFrameOverhead;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  // A tail longer than the longest frame: every false frame begun before it has its bytes.
  reader_fuzz::Stream s = reader_fuzz::make_stream(data + 1, size - 1, &good_frame, 24);
  for (std::size_t k = 0; k < s.good.size(); ++k)
    if (carries(k)) s.good[k].carried = carried_frame(k);
  auto read = [&](std::size_t p) {
    auto buffer = std::make_shared<tarvik::system::Buffer>();
    MavAnalyzer reader(buffer);
    return reader_fuzz::read_in_pieces(*buffer, reader, s.bytes, p,
                                       [](const mavlink::Message& m) { return *m.msgbuf; });
  };
  reader_fuzz::check(s, piece, read, &verified, &claim);
  // The same stream over UDP: one datagram per garbage run and its good frame.
  reader_fuzz::check_datagrams(
      s,
      [&](const std::vector<std::size_t>& ends) {
        auto buffer = std::make_shared<tarvik::system::Buffer>();
        MavAnalyzer reader(buffer);
        reader.set_datagrams(true);
        return reader_fuzz::read_datagrams(*buffer, reader, s.bytes, ends,
                                           [](const mavlink::Message& m) { return *m.msgbuf; });
      },
      &verified);
  return 0;
}
