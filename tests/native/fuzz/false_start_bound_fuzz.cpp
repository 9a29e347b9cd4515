// A reply behind any bytes, with time passing on a clock of the target's own. The drone's
// heartbeat (system 1) comes first. The reply comes out no later than one false-start bound
// after its last byte arrived, or one carried-frame bound in all when it lies in the data of a
// head before it that could be a real carrier of the drone, as this target judges it on its own
// (could_carry, not the reader's rule). Input: the piece size, the time between pieces (ms),
// the time from the last byte ahead to the reply (ms), then the bytes that arrive ahead of the
// reply. The reader is looked at as each piece arrives and whenever it asks (due()); the clock
// never runs past the reply's deadline unlooked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_table.hpp"
#include "tarvik/orvo/intake/mavanalyzer.hpp"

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

// The drone's heartbeat: its system names the drone.
constexpr std::uint8_t kDroneSystem = 1;
const Bytes& heartbeat() {
  static const Bytes made = [] {
    const mavlink::MessageDef* def = mavlink::find_message(207);  // REPORT_STATS
    Bytes f = {mavlink::kMarkerV1, static_cast<std::uint8_t>(def->payload_length), 0, kDroneSystem, 1, 207};
    f.resize(f.size() + def->payload_length + 2);
    const std::uint16_t crc = mavlink::frame_crc(f.data(), f.size() - 2, def->crc_extra);
    f[f.size() - 2] = static_cast<std::uint8_t>(crc);
    f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    if (!frame_checksum_holds(f)) std::abort();
    return f;
  }();
  return made;
}

// Whether the head at s[p] could be a real carrier of the drone holding the reply at s[at]: a
// message of the table, the drone's system, a payload length a frame of that message can have
// (the table's or longer, or one a good frame of the message had ahead of the reply), the reply
// whole inside one text or byte-array field, and no NUL in a text field before it. A head that
// fails any of these allows the false-start bound only.
bool could_carry(const Bytes& s, std::size_t p, std::size_t at, std::size_t n, bool behind_carried) {
  const std::size_t payload = p + 6;
  if (s[p] != mavlink::kMarkerV1 || payload > at || s[p + 3] != kDroneSystem) return false;
  const mavlink::MessageDef* def = mavlink::find_message(s[p + 5]);
  if (!def) return false;
  const std::size_t len = s[p + 1];
  bool length_ok = len >= static_cast<std::size_t>(def->payload_length);
  for (std::size_t k = 0; k < at && !length_ok; ++k)
    if (const std::size_t n = verified(s, k); n && k + n <= at && s[k + 5] == s[p + 5] && s[k + 1] == s[p + 1])
      length_ok = true;
  const std::size_t from = at - payload, to = from + n;
  if (!length_ok || to > len) return false;
  for (const mavlink::FieldDef& f : def->fields) {
    const auto begin = static_cast<std::size_t>(f.offset), end = begin + static_cast<std::size_t>(f.size);
    const bool text = f.type == mavlink::WireType::Char;
    const bool bytes = f.array_length > 0 && (f.type == mavlink::WireType::UInt8 || f.type == mavlink::WireType::Int8);
    if (!(text || bytes) || from < begin || to > end) continue;
    // A text is NUL padded, unless a frame the head carries lies ahead (its zero bytes).
    for (std::size_t k = payload + begin; text && !behind_carried && k < at; ++k)
      if (s[k] == 0) return false;
    return true;
  }
  return false;
}

// Whether the head at s[p] could carry the reply at s[at], taking the frames ahead of the
// reply behind the head in order, as a frame behind one the head carries may follow its zeros.
bool carried_reply(const Bytes& s, std::size_t p, std::size_t at) {
  if (s[p] != mavlink::kMarkerV1) return false;
  bool behind_carried = false;
  for (std::size_t k = p + 6; k < at && !behind_carried; ++k)
    if (const std::size_t m = verified(s, k); m && k + m <= at) behind_carried = could_carry(s, p, k, m, false);
  return could_carry(s, p, at, reply().size(), behind_carried);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 3 + 1200) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const auto gap = std::chrono::milliseconds(data[1] % 60);
  const auto reply_after = std::chrono::milliseconds(data[2] % 200);
  Bytes s = heartbeat();
  const std::size_t ahead = s.size();
  s.insert(s.end(), data + 3, data + size);
  const std::size_t start = s.size();

  s.insert(s.end(), reply().begin(), reply().end());
  // A frame of the bytes ahead that checks and runs into the reply may take its bytes: excused.
  for (std::size_t i = 0; i < start; ++i)
    if (const std::size_t len = verified(s, i); len && i + len > start) return 0;
  auto bound = std::chrono::duration_cast<WaitClock::duration>(FrameReader::kFalseStartBound);
  for (std::size_t p = ahead; p < start; ++p)
    if (carried_reply(s, p, start)) bound = std::chrono::duration_cast<WaitClock::duration>(FrameReader::kCarriedFrameBound);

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
