// An RTP packet's fixed header, as a sender writes it: the native tests' and fuzz targets' packets.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvik::test {

inline std::vector<std::uint8_t> rtp_header(std::uint8_t type, std::uint16_t seq, std::uint32_t stamp,
                                            std::uint32_t ssrc, bool marker) {
  return {0x80,
          static_cast<std::uint8_t>((marker ? 0x80 : 0) | type),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(stamp >> 24),
          static_cast<std::uint8_t>(stamp >> 16),
          static_cast<std::uint8_t>(stamp >> 8),
          static_cast<std::uint8_t>(stamp),
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc)};
}

}  // namespace tarvik::test
