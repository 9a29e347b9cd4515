// A reply behind any bytes, with time passing on a clock of the target's own: the reply comes
// out no later than one false-start bound after its last byte arrived, or one carried-frame
// bound when it lies in the data of a head before it that could be a real carrier
// (head_may_carry: its data while that head's rest may come). Input: the piece size, the time
// between pieces (ms), the time from the last byte ahead to the reply (ms), then the bytes that
// arrive ahead of the reply. The reader is looked at as each piece arrives and whenever it asks
// (due()); the clock never runs past the reply's deadline unlooked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarvik/orvo/mavanalyzer.hpp"
#include "tarvik/orvo/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink_table.hpp"

using namespace tarvik::orvo;
using tarvik::WaitClock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The reply: a PLANE_ACK with no start byte past its first.
const Bytes& reply() {
  static const Bytes made = [] {
    for (int v = 0;; ++v) {
      mavlink::Codec codec(1, 1);
      codec.set_seq(77);
      mavlink::Message m = mavlink::Message::make("PLANE_ACK", {201, 1, 9, 3, v});
      Bytes f = codec.pack(m);
      bool clean = true;
      for (std::size_t k = 1; k < f.size(); ++k) clean = clean && f[k] != mavlink::kMarkerV1;
      if (clean) return f;
    }
  }();
  return made;
}

// The length of a whole frame at s[i] whose checksum holds, or 0.
std::size_t verified(const Bytes& s, std::size_t i) {
  if (s[i] != mavlink::kMarkerV1 || i + 1 >= s.size()) return 0;
  const std::size_t len = s[i + 1] + FrameReader::kFrameOverhead;
  if (i + len > s.size()) return 0;
  return frame_checksum_holds(std::span<const std::uint8_t>(s.data() + i, len)) ? len : 0;
}

// Whether the head at s[p] could carry the reply at s[at]: the length a good frame of its id
// had ahead of the reply counts as the table's.
bool may_carry(const Bytes& s, std::size_t p, std::size_t at) {
  if (s[p] != mavlink::kMarkerV1 || p + 5 >= at) return false;
  int seen = -1;
  for (std::size_t k = 0; k < at; ++k)
    if (const std::size_t len = verified(s, k); len && k + len <= at && s[k + 5] == s[p + 5] && s[k + 1] == s[p + 1])
      seen = s[p + 1];
  return head_may_carry(s, p, at, reply().size(), seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 3 + 1200) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const auto gap = std::chrono::milliseconds(data[1] % 60);
  const auto reply_after = std::chrono::milliseconds(data[2] % 200);
  Bytes s(data + 3, data + size);
  const std::size_t start = s.size();

  s.insert(s.end(), reply().begin(), reply().end());
  // A frame of the bytes ahead that checks and runs into the reply may take its bytes: excused.
  for (std::size_t i = 0; i < start; ++i)
    if (const std::size_t len = verified(s, i); len && i + len > start) return 0;
  auto bound = std::chrono::duration_cast<WaitClock::duration>(FrameReader::kFalseStartBound);
  for (std::size_t p = 0; p < start; ++p)
    if (may_carry(s, p, start)) bound = std::chrono::duration_cast<WaitClock::duration>(FrameReader::kCarriedFrameBound);

  WaitClock::time_point clock = WaitClock::time_point() + std::chrono::hours(1);
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MavAnalyzer reader(buffer);
  reader.set_clock([&clock] { return clock; });
  std::optional<WaitClock::time_point> out;
  auto look = [&] {
    while (auto m = reader.next(WaitClock::now()))
      if (*m->msgbuf == reply() && !out) out = clock;
  };
  // Time runs to `to`, the reader looked at whenever it asks on the way.
  auto run_to = [&](WaitClock::time_point to) {
    while (reader.due() && *reader.due() > clock && *reader.due() <= to) {
      clock = *reader.due();
      look();
    }
    clock = to;
    look();
  };
  const WaitClock::time_point t0 = clock;
  WaitClock::time_point arrived = t0;
  auto feed = [&](const Bytes& bytes, WaitClock::time_point from) {
    for (std::size_t at = 0, k = 0; at < bytes.size(); at += piece, ++k) {
      arrived = from + gap * static_cast<int>(k);
      run_to(arrived);
      buffer->set_data(std::span<const std::uint8_t>(bytes.data() + at, std::min(piece, bytes.size() - at)));
      look();
    }
  };
  feed(Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(start)), t0);
  feed(reply(), arrived + reply_after);
  run_to(arrived + bound);
  if (!out || *out > arrived + bound) std::abort();
  return 0;
}
