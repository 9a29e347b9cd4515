// The X setup reply judge on arbitrary bytes, fed in every prefix: reads only the bytes it is
// given, never changes its mind once it has judged, and accepts only a success reply whose whole
// announced length is there. The request holds what it was given, padded to 4 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tarvik/video/x_setup.hpp"

using tarvik::video::XSetupReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool little : {true, false}) {
    XSetupReply judged = XSetupReply::Incomplete;
    const std::size_t limit = std::min<std::size_t>(size, 4096);
    for (std::size_t n = 0; n <= limit; ++n) {
      const std::vector<std::uint8_t> d(data, data + n);  // exactly n bytes: ASan sees overreads
      const XSetupReply r = tarvik::video::judge_x_setup_reply(d.data(), d.size(), little);
      if (judged != XSetupReply::Incomplete && r != judged) std::abort();
      if (r == XSetupReply::Accepted) {
        const std::size_t units = little ? (d[6] | (d[7] << 8)) : ((d[6] << 8) | d[7]);
        if (d[0] != 1 || n < 8 + 4 * units) std::abort();
      }
      judged = r;
    }
  }
  if (size > 0xFFFF) return 0;  // longer than the request's fields carry
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  const std::string_view name(reinterpret_cast<const char*>(data), cut);
  const std::string_view auth(reinterpret_cast<const char*>(data) + cut, size - cut);
  const auto request = tarvik::video::x_setup_request(true, name, auth);
  const auto pad = [](std::size_t k) { return (k + 3) / 4 * 4; };
  if (request.size() != 12 + pad(name.size()) + pad(auth.size())) std::abort();
  if (std::memcmp(request.data() + 12, name.data(), name.size()) != 0) std::abort();
  if (std::memcmp(request.data() + 12 + pad(name.size()), auth.data(), auth.size()) != 0) std::abort();
  return 0;
}
