// The dialect's message table. Every message is one row: name, identifier, crc_extra (stored
// data, never derived) and its fields in constructor order with wire type, array length, unit
// and constructor parameter name. Everything else — wire order, orders, lengths, formats,
// payload sizes, offsets, the Python classes, encoders and senders — is derived from the rows
// once, when the table is first used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::orvo::mavlink {

enum class WireType : std::uint8_t { UInt8, Int8, UInt16, Int16, UInt32, Int32, UInt64, Int64, Float, Double, Char };

// Bytes per element.
constexpr int wire_width(WireType t) noexcept {
  switch (t) {
    case WireType::UInt8: case WireType::Int8: case WireType::Char: return 1;
    case WireType::UInt16: case WireType::Int16: return 2;
    case WireType::UInt32: case WireType::Int32: case WireType::Float: return 4;
    case WireType::UInt64: case WireType::Int64: case WireType::Double: return 8;
  }
  return 0;
}

// Layout letter: B b H h I i Q q f d, and 's' for a char field (written "Ns" in a format).
constexpr char wire_letter(WireType t) noexcept {
  switch (t) {
    case WireType::UInt8: return 'B';
    case WireType::Int8: return 'b';
    case WireType::UInt16: return 'H';
    case WireType::Int16: return 'h';
    case WireType::UInt32: return 'I';
    case WireType::Int32: return 'i';
    case WireType::UInt64: return 'Q';
    case WireType::Int64: return 'q';
    case WireType::Float: return 'f';
    case WireType::Double: return 'd';
    case WireType::Char: return 's';
  }
  return '?';
}

// "uint8_t", "int8_t", ..., "float", "double", "char".
std::string_view wire_type_name(WireType t) noexcept;

constexpr bool is_integer_type(WireType t) noexcept {
  return t != WireType::Float && t != WireType::Double && t != WireType::Char;
}

struct FieldDef {
  std::string name;         // field and attribute name
  std::string param;        // constructor parameter name (differs for `id` and `type`)
  WireType type = WireType::UInt8;
  int array_length = 0;     // 0 for a scalar; N for a numeric array or an N-byte char field
  std::string unit;         // empty when the field has none
  std::string enum_name;    // enumeration the field carries, empty when none
  bool secret = false;      // masked in the string form

  // Derived.
  int ctor_index = 0;       // position in constructor order
  int wire_index = 0;       // position in wire order
  int offset = 0;           // byte offset in the payload
  int size = 0;             // bytes in the payload
  int count = 1;            // values the layout yields for it (the `lengths` entry)
  int value_start = 0;      // index of its first value among all unpacked values

  bool is_char() const noexcept { return type == WireType::Char; }
  bool is_numeric_array() const noexcept { return !is_char() && array_length > 0; }
};

// A parameter of an encoder or sender whose list departs from the constructor's.
struct ParamDef {
  std::string name;
  int ctor_index;           // which constructor argument it fills
};

struct MessageDef {
  int id = 0;
  std::string name;         // "FILE_HEADS"
  std::uint8_t crc_extra = 0;
  std::vector<FieldDef> fields;  // constructor order

  // Encoder and sender parameter lists (constructor order unless the row says otherwise);
  // the sender adds `force_mavlink1` last.
  std::vector<ParamDef> encoder_params;
  std::vector<ParamDef> sender_params;
  bool encoder_is_method = false;  // an ordinary member of the codec, not a static one

  // Derived.
  std::string lower_name;   // "file_heads"
  std::string class_name;   // "MAVLink_file_heads_message"
  std::string id_constant;  // "MAVLINK_MSG_ID_FILE_HEADS"
  std::vector<int> wire;    // wire position -> constructor index
  std::vector<int> orders;  // constructor index -> wire position
  std::vector<int> lengths;        // per wire position
  std::vector<int> array_lengths;  // per wire position
  std::string format;              // "<II4f6fHB3B16B50s"
  std::string native_format;       // "<IIffHBBBc"
  std::size_t payload_length = 0;
  std::size_t value_count = 0;     // values the layout yields (sum of lengths)
  bool has_arrays = false;         // any numeric array or char field

  const FieldDef& wire_field(std::size_t w) const { return fields[static_cast<std::size_t>(wire[w])]; }
  // Index in constructor order, or -1.
  int field_index(std::string_view field_name) const noexcept;
};

// The 28 messages, in the module's order (not numeric).
std::span<const MessageDef> all_messages();
// By identifier or by name ("FILE_HEADS"); nullptr when the dialect has no such message.
const MessageDef* find_message(int id) noexcept;
const MessageDef* find_message(std::string_view name) noexcept;

// The identifier constants in module order: the two pseudo identifiers, the 28 messages and
// the one identifier without a message.
struct IdConstant {
  std::string_view name;
  int value;
};
std::span<const IdConstant> id_constants();

inline constexpr int kMsgIdBadData = -1;
inline constexpr int kMsgIdUnknown = -2;

// The standard MAVLink CRC_EXTRA of a row (name, wire-order type and field names, array
// lengths). The table never uses it; the tests compare it with the stored values.
std::uint8_t derive_crc_extra(const MessageDef& def);

}  // namespace tarvik::orvo::mavlink
