// The frame checksum of the MAVLink link: CRC-16/MCRF4XX (X.25 as MAVLink uses it), start
// value 0xFFFF, no final XOR. A single byte goes in with shifts and XORs; runs of bytes go
// eight at a time through tables derived from the same step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik::system {

class X25Crc {
 public:
  static constexpr std::uint16_t kInit = 0xFFFF;

  constexpr X25Crc() = default;
  explicit X25Crc(std::span<const std::uint8_t> data) { accumulate(data); }

  constexpr void accumulate(std::uint8_t b) noexcept {
    std::uint32_t tmp = b ^ (crc_ & 0xFFu);
    tmp = (tmp ^ (tmp << 4)) & 0xFFu;
    crc_ = static_cast<std::uint16_t>((crc_ >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
  }
  // Eight bytes a step through lookup tables (the same result as byte by byte).
  void accumulate(std::span<const std::uint8_t> data) noexcept;
  void accumulate(std::string_view data) noexcept {
    accumulate(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  constexpr std::uint16_t crc() const noexcept { return crc_; }
  constexpr void set_crc(std::uint16_t v) noexcept { crc_ = v; }

 private:
  std::uint16_t crc_ = kInit;
};

// CRC-16 with polynomial 0x1021, most significant bit first, start 0, of each single byte.
// Kept for completeness; the checksum above does not use it.
const std::array<std::uint16_t, 256>& crc16_table();

}  // namespace tarvik::system
