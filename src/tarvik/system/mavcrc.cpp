/*
 * Builds a 256-entry CRC-16 lookup table on first use and returns the same one afterwards.
 */
#include "tarvik/system/mavcrc.hpp"

namespace tarvik::system {

const std::array<std::uint16_t, 256>& crc16_table() {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      // For i = 1, seven shifts give 0x8000 and the eighth leaves 0x1021.
      for (int k = 0; k < 8; ++k)
        c = static_cast<std::uint16_t>((c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1));
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace tarvik::system
