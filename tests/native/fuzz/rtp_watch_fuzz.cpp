// The RTP header watch on arbitrary datagrams: reads only the bytes it is given (payload units
// included), takes every packet of the stream's payload type and says a new picture began only
// for one of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik/video/rtp_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how the rest is cut into datagrams (0: one datagram); the first bytes
  // of the rest are read as a media line's payload types.
  const std::size_t cut = data[0] % 32;
  ++data;
  --size;
  const std::size_t line_len = std::min<std::size_t>(size, 16);
  tarvik::video::RtpWatch from_line(tarvik::video::media_payload_types(
      "m=video 5004 RTP/AVP " + std::string(reinterpret_cast<const char*>(data), line_len)));
  tarvik::video::RtpWatch typed({96, 98});
  tarvik::video::RtpWatch dropping({96, 98}, true);
  tarvik::video::RtpWatch* watches[3] = {&from_line, &typed, &dropping};
  for (std::size_t at = line_len; at < size;) {
    const std::size_t n = cut ? std::min(size - at, cut) : size - at;
    const std::vector<std::uint8_t> d(data + at, data + at + n);  // exactly n bytes: ASan sees overreads
    at += n;
    const bool header = n >= 12 && (d[0] >> 6) == 2 && !(d[1] >= 192 && d[1] <= 223);
    (void)tarvik::video::first_unit_type(d.data(), d.size());
    for (int i = 0; i < 3; ++i) {
      const bool ended_before = watches[i]->picture_ended();
      const bool stream = watches[i]->look(d.data(), d.size());
      if (stream && !header) std::abort();
      if (i == 1 && header && stream != ((d[1] & 0x7F) == 96 || (d[1] & 0x7F) == 98)) std::abort();
      if (watches[i]->new_picture() && !stream) std::abort();
      // Only a marker packet of the stream ends a picture.
      if (watches[i]->picture_ended() && !ended_before && !(stream && (d[1] & 0x80))) std::abort();
    }
  }
  return 0;
}
