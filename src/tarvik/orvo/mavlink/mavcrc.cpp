/*
 * Folds runs of bytes into a running checksum, eight per round. The tables for this are built on
 * first use from the single-byte step, so both routes follow one definition. Bytes left after the
 * last full block go through that step directly.
 */
#include "tarvik/orvo/mavlink/mavcrc.hpp"

namespace tarvik::system {

namespace {

// tables[k][v]: the checksum change of byte v followed by k zero bytes, from a zero state.
using SliceTables = std::array<std::array<std::uint16_t, 256>, 8>;

const SliceTables& slice_tables() {
  static const SliceTables tables = [] {
    SliceTables t{};
    for (unsigned v = 0; v < 256; ++v) {
      X25Crc c;
      c.set_crc(0);
      c.accumulate(static_cast<std::uint8_t>(v));
      t[0][v] = c.crc();
    }
    // One more zero byte shifts the state right by eight and XORs in the entry of its old low
    // byte, so each row follows from the one before.
    for (std::size_t k = 1; k < 8; ++k)
      for (unsigned v = 0; v < 256; ++v)
        t[k][v] = static_cast<std::uint16_t>((t[k - 1][v] >> 8) ^ t[0][t[k - 1][v] & 0xFFu]);
    return t;
  }();
  return tables;
}

}  // namespace

void X25Crc::accumulate(std::span<const std::uint8_t> data) noexcept {
  const SliceTables& t = slice_tables();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint16_t crc = crc_;
  for (; n >= 8; n -= 8, p += 8) {
    // The state meets the first two bytes; the other six stand alone.
    const unsigned lo = (p[0] ^ crc) & 0xFFu;
    const unsigned hi = (p[1] ^ (crc >> 8)) & 0xFFu;
    // p[0] has seven bytes after it and uses row 7, p[7] has none and uses row 0.
    crc = static_cast<std::uint16_t>(t[7][lo] ^ t[6][hi] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                     t[1][p[6]] ^ t[0][p[7]]);
  }
  // Stored before the tail loop, because the single-byte overload reads and writes crc_.
  crc_ = crc;
  for (; n > 0; --n, ++p) accumulate(*p);
}

const std::array<std::uint16_t, 256>& crc16_table() {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      // For i = 1, seven shifts turn 0x0100 into 0x8000 and the eighth gives 0x1021.
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k)
        c = static_cast<std::uint16_t>((c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1));
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace tarvik::system
