/*
 * Tests a signed frame for freshness first, then compares a SHA-256 over key and frame with the
 * frame's last 6 bytes. The signing state changes only once both pass, so a rejected frame leaves
 * it as it was. The stream timestamp stored at the end is what the next call tests against, so a
 * repeat of an accepted frame is refused.
 */
#include "tarvik/orvo/mavlink/mavlink_signature.hpp"

#include "tarvik/core/errors.hpp"
#include "tarvik/core/sha256.hpp"

namespace tarvik::orvo::mavlink {

bool check_signature(SigningState& signing, std::span<const std::uint8_t> frame, std::int64_t src_system,
                     std::int64_t src_component) {
  if (frame.size() < static_cast<std::size_t>(kSignatureBlockLen)) {
    throw ValueError("frame too short for a signature block");
  }
  if (!signing.secret_key) throw TypeError("no signing key set");
  const std::size_t n = frame.size();
  const std::uint8_t* block = frame.data() + n - kSignatureBlockLen;
  const std::int64_t link_id = block[0];
  std::uint64_t timestamp = 0;
  // Little-endian, read from the top byte down: bytes 01 02 00 00 00 00 give 0x0201, or 513.
  for (int i = 5; i >= 0; --i) timestamp = (timestamp << 8) | block[1 + i];

  const SigningState::StreamKey key{link_id, src_system, src_component};
  auto known = signing.stream_timestamps.find(key);
  if (known != signing.stream_timestamps.end()) {
    if (timestamp <= known->second) return false;
  } else if (timestamp + kNewStreamWindow < signing.timestamp) {
    return false;
  }

  Sha256 h;
  h.update(*signing.secret_key);
  h.update(frame.data(), n - 6);
  const Sha256::Digest digest = h.finish();
  std::uint8_t diff = 0;
  for (int i = 0; i < 6; ++i) diff |= static_cast<std::uint8_t>(digest[static_cast<std::size_t>(i)] ^ frame[n - 6 + static_cast<std::size_t>(i)]);
  if (diff != 0) return false;

  signing.stream_timestamps[key] = timestamp;
  if (timestamp > signing.timestamp) signing.timestamp = timestamp;
  return true;
}

}  // namespace tarvik::orvo::mavlink
