// Checking the signature block of a received signed frame against the codec's signing state.
#pragma once

#include <cstdint>
#include <span>

#include "tarvik/orvo/mavlink/mavlink_codec.hpp"

namespace tarvik::orvo::mavlink {

// Accepts a signed frame (signature block included) when its timestamp is fresh for its
// stream (link id, source system, source component) and its signature is the key's. A stream's
// timestamp is recorded only once a frame of it is accepted, and every accepted frame raises
// it; the signing timestamp rises to the newest accepted frame. Signatures are compared in
// constant time. Counts nothing: decoding does.
// ValueError for a buffer too short to hold a signature block; TypeError while no key is set.
bool check_signature(SigningState& signing, std::span<const std::uint8_t> frame, std::int64_t src_system,
                     std::int64_t src_component);

// Age window of a new stream: its first timestamp may lag the signing timestamp by this much.
inline constexpr std::uint64_t kNewStreamWindow = 6000000;

}  // namespace tarvik::orvo::mavlink
