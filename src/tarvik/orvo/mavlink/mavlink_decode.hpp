// Frame decoding: one complete version 1 or version 2 frame in, one C++ message out; and the
// parser step that cuts frames out of a codec's receive buffer and decodes them. Nothing here
// touches Python: the telemetry thread decodes without the GIL.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"
#include "tarvik/orvo/mavlink/mavlink_parser.hpp"

namespace tarvik::orvo::mavlink {

// A malformed frame (the Python MAVError). what() is the error's text.
class MAVError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Consulted for a frame without an accepted signature while a signing key is set; true
// accepts the frame. Called with the frame's message identifier.
using AllowUnsigned = std::function<bool(std::int64_t msg_id)>;

// What the header of a frame says, after the header, prefix and length checks.
struct FrameInfo {
  int header_len = kHeaderLenV1;
  std::uint8_t magic = 0;
  int mlen = 0;
  std::uint8_t incompat_flags = 0;
  std::uint8_t compat_flags = 0;
  std::uint8_t seq = 0;
  std::uint8_t src_system = 0;
  std::uint8_t src_component = 0;
  std::int64_t msg_id = 0;
  int signature_len = 0;
};

// Header, prefix and length checks, in this order. MAVError with the texts
// "Unable to unpack MAVLink header: ...", "invalid MAVLink prefix '...'" and
// "invalid MAVLink message length. Got %d expected %u, msgId=%u headerlen=%u".
FrameInfo check_frame(std::span<const std::uint8_t> frame);

// One received number of a field: integers as signed 64-bit, except an unsigned 64-bit value
// beyond that range.
struct WireNumber {
  enum class Kind { Int, UInt, Float } kind = Kind::Int;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
};

// The number of a (non-char) wire type at `p`.
WireNumber read_number(WireType t, const std::uint8_t* p) noexcept;

// The received text of a char field at `payload` + its offset: the bytes up to the first NUL
// when the whole field is UTF-8, otherwise "_XXX".
std::string_view received_text(const FieldDef& f, const std::uint8_t* payload) noexcept;

// The row's payload of a received one: `received` itself, or zero-filled into `room` past
// what was received (senders may drop trailing zeros).
const std::uint8_t* full_payload(const MessageDef& def, std::span<const std::uint8_t> received,
                                 std::array<std::uint8_t, 256>& room) noexcept;

// Decodes one complete frame (nothing before or after it). A message identifier without a row
// gives a pseudo-message: def nullptr, identifier -2, type "UNKNOWN_<id>", the frame as its
// one field `data`. A checksum mismatch is never an error: with MAV_IGNORE_CRC present and
// empty it prints one line. Signatures are checked only while `signing` holds a key.
// The signing counters are the only state that changes. A caller that has already found the
// checksum to hold says so with `checksum_holds`, and it is not computed again.
// With `fields` false the field values are not built (`fields` stays empty) for a caller that
// reads them from the payload itself (read_number, received_text).
Message decode(std::span<const std::uint8_t> frame, SigningState& signing, const AllowUnsigned* allow_unsigned = nullptr,
               bool checksum_holds = false, bool fields = true);

// The class text the host prints for a row: <class 'tarvik.orvo.mavlink.MAVLink_camera_message'>.
std::string class_text(const MessageDef& def);

// The error for a message object that cannot be built from its decoded values:
// "Unable to instantiate MAVLink message of type <class text> : <reason>".
MAVError instantiate_error(const MessageDef& def, std::string_view reason);

// A result the parser hands out for bytes it cannot use.
struct BadData {
  Bytes data;
  std::string reason;
};

using ParseResult = std::variant<std::monostate, Message, BadData>;

// One built-in parser step on `parser`: at most one bad start byte or one frame is consumed.
// Outside robust mode a reported bad start byte, a frame with unknown incompatibility flags and
// a frame that does not decode raise MAVError (the bytes are consumed all the same); in robust
// mode they come back as BadData. Nothing is counted as a packet here.
// `fields` as for decode().
ParseResult parse_step(ParserState& parser, SigningState& signing, const AllowUnsigned* allow_unsigned = nullptr,
                       bool fields = true);

// Feeds `bytes` and hands every message they complete to `sink`, until a step yields nothing
// (the C++ form of parse_buffer for a reader thread). Returns the number of results.
// Errors of a step propagate as in parse_step.
template <class Sink>
std::size_t parse_into(ParserState& parser, SigningState& signing, std::span<const std::uint8_t> bytes, Sink&& sink,
                       const AllowUnsigned* allow_unsigned = nullptr) {
  parser.feed(bytes);
  std::size_t n = 0;
  for (;;) {
    ParseResult r = parse_step(parser, signing, allow_unsigned);
    if (std::holds_alternative<std::monostate>(r)) {
      parser.reclaim_if_drained();
      return n;
    }
    ++parser.total_packets_received;
    ++n;
    sink(std::move(r));
  }
}

}  // namespace tarvik::orvo::mavlink
