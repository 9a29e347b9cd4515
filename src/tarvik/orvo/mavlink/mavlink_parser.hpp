// Receive state of the byte-stream parser: the bytes received so far, the read position and
// the length of the frame being waited for. One parser step cuts at most one bad start byte
// or one complete frame off the front of the buffer; it never searches ahead for a marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_message.hpp"

namespace tarvik::orvo::mavlink {

// What one step found at the head of the buffer.
struct Cut {
  enum class Kind {
    None,          // nothing to hand out (incomplete frame, or empty buffer)
    BadPrefix,     // a bad start byte to report (an error, or a bad-data result in robust mode)
    Dropped,       // a bad start byte dropped silently (the rest of a reported run)
    Frame,         // a complete frame, in `frame`
    BadFlags,      // a complete version 2 frame with unknown incompatibility flags, in `frame`
  };
  Kind kind = Kind::None;
  std::uint8_t byte = 0;            // BadPrefix / Dropped
  std::vector<std::uint8_t> frame;  // Frame / BadFlags
  std::uint8_t incompat_flags = 0;  // BadFlags
};

struct ParserState {
  // Consumed bytes are kept until the buffer drains; past this many a step moves the unread
  // tail to the front, so a stream that never drains cannot grow the buffer without limit.
  static constexpr std::size_t kCompactAt = 64 * 1024;

  std::vector<std::uint8_t> buf;
  std::size_t buf_index = 0;
  int expected_length = kHeaderLenV1 + 2;
  bool have_prefix_error = false;
  bool robust_parsing = false;
  std::uint64_t total_bytes_received = 0;
  std::uint64_t total_packets_received = 0;
  std::uint64_t total_receive_errors = 0;

  std::size_t buf_len() const noexcept { return buf.size() - buf_index; }
  // How many more bytes the current frame needs; at least 1.
  int bytes_needed() const noexcept {
    long long r = static_cast<long long>(expected_length) - static_cast<long long>(buf_len());
    return r <= 0 ? 1 : static_cast<int>(r);
  }

  // Appends received bytes and counts them.
  void feed(std::span<const std::uint8_t> bytes);

  // One built-in step on the head of the buffer. Updates buf_index, expected_length,
  // have_prefix_error and, for a reported bad start byte, total_receive_errors.
  Cut next();

  // After a step that yielded nothing: drops the buffer once everything in it is consumed.
  void reclaim_if_drained() noexcept;
};

}  // namespace tarvik::orvo::mavlink
