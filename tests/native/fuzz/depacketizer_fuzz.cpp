// The H.264 depacketizer on arbitrary datagrams: reads only the bytes it is given, holds no more
// than its bounds, hands no picture over its size limit nor a damaged one unless asked, and every
// picture it hands begins with a start code and a unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../rtp_bytes.hpp"
#include "tarvik/video/depacketizer.hpp"

namespace {

// Records of the input: a flag byte, then either a raw datagram (its length in the next byte) or
// a packet built from a header template (two senders, numbers and times near each other) so that
// the fuzzer reaches ordering, loss and conflicts rather than header checks only.
std::vector<std::uint8_t> next_datagram(const std::uint8_t*& data, std::size_t& size, std::uint16_t& seq,
                                        std::uint32_t& stamp) {
  const std::uint8_t flag = data[0];
  ++data;
  --size;
  if (size == 0) return {};
  const std::size_t len = std::min<std::size_t>(size - 1, data[0]);
  const std::uint8_t* body = data + 1;
  data += 1 + len;
  size -= 1 + len;
  if (flag & 1) return {body, body + len};  // raw
  seq = static_cast<std::uint16_t>(seq + static_cast<std::int8_t>(flag & 0xf0) / 16);
  if (flag & 2) stamp += 3000;
  const std::uint32_t ssrc = (flag & 4) ? 0x1111 : 0x2222;
  std::vector<std::uint8_t> d = tarvik::test::rtp_header(96, seq, stamp, ssrc, (flag & 8) != 0);
  d.insert(d.end(), body, body + len);
  // A long unit: the body repeated, so that bounds are reached.
  if ((flag & 0x0f) == 0x0e)
    for (int i = 0; i < 40; ++i) d.insert(d.end(), body, body + len);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  using D = tarvik::video::H264Depacketizer;
  D::Limits limits;
  limits.unit_bytes = 4096;
  limits.picture_bytes = 8192;
  limits.held_packets = 64;
  limits.held_bytes = 16384;
  limits.reorder = 8;
  limits.silence_ns = 5;
  limits.hand_damaged = data[0] & 1;
  ++data;
  --size;
  D d({96, 98}, limits);
  std::vector<D::Picture> out;
  std::uint16_t seq = 100;
  std::uint32_t stamp = 90000;
  std::int64_t now = 0;
  std::size_t came = 0, went = 0;
  while (size > 0) {
    const std::vector<std::uint8_t> p = next_datagram(data, size, seq, stamp);
    came += p.size();
    out.clear();
    d.take(p.data(), p.size(), now += 2, out);
    if (p.size() % 7 == 3) d.give_up(out);  // the link goes quiet now and then
    if (d.held_bytes() > limits.held_bytes + 65536) std::abort();
    for (const auto& pic : out) {
      if (!limits.hand_damaged && !pic.whole) std::abort();
      if (pic.bytes.size() > limits.picture_bytes) std::abort();
      went += pic.bytes.size();
      // Annex-B: a start code first, then a unit with the forbidden bit clear.
      const auto& b = pic.bytes;
      if (!b.empty() && (b.size() < 5 || b[0] || b[1] || b[2] || b[3] != 1 || (b[4] & 0x80))) std::abort();
    }
  }
  // Each payload byte goes out once at most; a start code replaces at least the two bytes of a
  // size or one of a header, so three times what came bounds it.
  if (went > 3 * came + 64) std::abort();
  return 0;
}
