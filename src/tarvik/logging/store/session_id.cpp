/*
 * Draws sixteen random bytes, overwrites the six bits that mark a version-4 UUID, and prints them
 * as hexadecimal.
 */
#include "tarvik/logging/store/session_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace tarvik::logging {

std::string new_session_id() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // A call may return fewer bytes than asked; `got` marks where the next one continues.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::random_device rd;  // no getrandom: the C++ library's own source
      // Refills the whole array, including bytes already received.
      for (auto& x : b) x = static_cast<std::uint8_t>(rd());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // For example, 0xa7 becomes 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10: 32 digits plus 4 make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

}  // namespace tarvik::logging
