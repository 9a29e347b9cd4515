// A dialect message on the C++ side: the row it belongs to, its field values (constructor
// order, as tarvik::Value), the header, and the payload, frame and checksum as last packed or
// received. No Python object lives in it; C++ threads build, pack and read these without the
// GIL. The Python message classes are faces over the same table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/orvo/mavlink/mavlink_table.hpp"

namespace tarvik::orvo::mavlink {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kMarkerV1 = 0xFE;
inline constexpr std::uint8_t kMarkerV2 = 0xFD;
inline constexpr int kHeaderLenV1 = 6;
inline constexpr int kHeaderLenV2 = 10;
inline constexpr int kSignatureBlockLen = 13;
inline constexpr int kIFlagSigned = 1;

// A value that does not fit its place in a layout: the byte packer's error (struct.error in
// the host; OverflowError for a float beyond single precision). `field` is the constructor
// index of the offending field (-1 for a header or checksum value), `element` the array
// element (-1 for a scalar).
class PackError : public tarvik::Error {
 public:
  PackError(const std::string& message, bool overflow = false, int field = -1, int element = -1)
      : Error(overflow ? ErrorKind::Overflow : ErrorKind::Value, message),
        overflow_(overflow), field_(field), element_(element) {}
  bool overflow() const noexcept { return overflow_; }
  int field() const noexcept { return field_; }
  int element() const noexcept { return element_; }

 private:
  bool overflow_;
  int field_;
  int element_;
};

// Header record of one frame. Values are held unchecked (pseudo-messages carry negative
// identifiers); packing checks each against one unsigned byte.
struct Header {
  std::int64_t msgId = 0;
  std::int64_t incompat_flags = 0;
  std::int64_t compat_flags = 0;
  std::int64_t mlen = 0;
  std::int64_t seq = 0;
  std::int64_t srcSystem = 0;
  std::int64_t srcComponent = 0;

  // The 6-byte version 1 header: marker, mlen, seq, srcSystem, srcComponent, msgId.
  // PackError ("ubyte format requires 0 <= number <= 255") for a value outside a byte.
  std::array<std::uint8_t, 6> pack() const;
};

class Message {
 public:
  Message() = default;
  // A message of `def` with every field absent (None); fill `fields` before packing.
  explicit Message(const MessageDef& def);
  // Field values in constructor order; TypeError when their number is wrong.
  Message(const MessageDef& def, std::vector<Value> field_values);
  // By name ("FORMATION_CMD") or identifier; ValueError for a message the dialect lacks.
  static Message make(std::string_view name, std::vector<Value> field_values);
  static Message make(int id, std::vector<Value> field_values);

  const MessageDef* def = nullptr;   // nullptr for a pseudo-message
  Header header;
  std::vector<Value> fields;         // constructor order
  std::optional<Bytes> payload;      // as last packed or received
  std::optional<Bytes> msgbuf;       // whole frame as last packed or received
  std::optional<std::int64_t> crc;   // checksum as last packed or received
  bool is_signed = false;            // received with a valid signature
  std::optional<std::int64_t> link_id;
  bool decoded = false;              // built by the decoder (frame bytes are a mutable array in Python)
  std::string pseudo_type;           // type name of a pseudo-message ("UNKNOWN_173", "BAD_DATA")

  std::int64_t msg_id() const noexcept { return header.msgId; }
  std::string_view type() const noexcept;
  std::int64_t seq() const noexcept { return header.seq; }
  std::int64_t src_system() const noexcept { return header.srcSystem; }
  std::int64_t src_component() const noexcept { return header.srcComponent; }

  // Field by name; KeyError when the message has no such field.
  const Value& field(std::string_view name) const;
  Value& field(std::string_view name);
  void set(std::string_view name, Value v) { field(name) = std::move(v); }

  // The payload laid out from the fields in wire order (validated as the byte packer does).
  Bytes pack_payload() const;

  // format_attr: a byte-string value as text (to_string, trailing NULs stripped), others as they are.
  Value format_attr(std::string_view name) const;
  // The string form "NAME {a : 1, b : 2.5}" (secret fields masked).
  std::string str() const;
  // Ordered map: "mavpackettype", then the fields in constructor order (format_attr values).
  Value to_dict() const;
  // JSON text of to_dict() as the host's json.dumps writes it.
  std::string to_json() const;

  // Equality of the string-form kind: type, seq, source ids and every field's format_attr.
  friend bool operator==(const Message& a, const Message& b);
};

// Lays out `fields` (constructor order) of `def` in wire order. Errors, in the host's order:
// an array with too few elements (IndexError) or that is not indexable (TypeError) first,
// then the first value in wire order that does not fit (PackError).
Bytes pack_payload(const MessageDef& def, const std::vector<Value>& fields);

// Received text conversion: valid UTF-8 bytes as themselves, otherwise "_XXX".
std::string to_string(std::string_view bytes);
bool is_utf8(std::string_view bytes) noexcept;

// The text of the host's str() for a field value (floats as 5.0, 1e-05; lists "[1, 2]").
std::string value_text(const Value& v);

// The byte packer's texts, per layout letter.
std::string range_error_text(char letter, bool outside_long);
inline constexpr std::string_view kNotInteger = "required argument is not an integer";
inline constexpr std::string_view kNotFloat = "required argument is not a float";
inline constexpr std::string_view kNotBytes = "argument for 's' must be a bytes object";
inline constexpr std::string_view kFloatTooLarge = "float too large to pack with f format";

// Frame checksum over frame bytes [1, end) followed by `crc_extra`.
std::uint16_t frame_crc(const std::uint8_t* data, std::size_t len, std::uint8_t crc_extra) noexcept;

}  // namespace tarvik::orvo::mavlink
