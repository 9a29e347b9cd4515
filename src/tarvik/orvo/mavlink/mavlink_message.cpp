/*
 * Builds MAVLink messages from a table row and field values, lays out payload and header as bytes,
 * and renders messages as text, map or JSON. Packing goes over the wire order twice:
 * check_indexable() first tests the arrays, then pack_scalar() sends each number to the integer,
 * float or double packer, which append through put_le(). Values are stored in constructor order,
 * and each field's ctor_index links the two orders. The text forms and operator== read fields
 * through format_attr(), so byte strings are compared and shown as text.
 */
#include "tarvik/orvo/mavlink/mavlink_message.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvik/core/json_writer.hpp"
#include "tarvik/orvo/mavlink/mavcrc.hpp"

namespace tarvik::orvo::mavlink {

namespace {

constexpr std::string_view kSecretText = "********";

// Lowest byte first: 0x1234 with width 2 appends 34 12. Width must not exceed 8, as a shift by 64
// is undefined.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An integer value as the byte packer reads it: fits int64 (`small`), or the decimal text of a
// big one. Anything else is not an integer.
struct IntArg {
  // v may be read only while small is true, u only while fits_u64 is.
  bool small = true;
  std::int64_t v = 0;
  bool negative = false;
  bool fits_u64 = false;
  std::uint64_t u = 0;
};

// Bool passes as an integer, as in Python. Other kinds give false, which pack_integer() turns into
// the kNotInteger error.
bool read_int(const Value& x, IntArg& out) {
  if (x.kind() == Value::Kind::Bool || x.kind() == Value::Kind::Int) {
    out.small = true;
    out.v = x.as_int();
    out.negative = out.v < 0;
    out.fits_u64 = !out.negative;
    out.u = static_cast<std::uint64_t>(out.v);
    return true;
  }
  if (x.kind() == Value::Kind::BigInt) {
    out.small = false;
    std::string t = x.int_text();
    out.negative = !t.empty() && t[0] == '-';
    out.fits_u64 = false;
    if (!out.negative) {
      try {
        out.u = x.as_uint64();
        out.fits_u64 = true;
      } catch (const tarvik::Error&) {
      }
    }
    return true;
  }
  return false;
}

[[noreturn]] void fail(std::string_view text, int field, int element, bool overflow = false) {
  throw PackError(std::string(text), overflow, field, element);
}

// Range errors come in two forms: for the narrow types, a number beyond int64 gets the general
// text and one that is only too big for the field gets the text of its letter. For UInt8, 300
// yields "ubyte format requires 0 <= number <= 255", while 2^70 yields "argument out of range".
void pack_integer(Bytes& out, WireType t, const Value& x, int field, int element) {
  IntArg a;
  if (!read_int(x, a)) fail(kNotInteger, field, element);
  const char letter = wire_letter(t);
  switch (t) {
    case WireType::UInt8:
    case WireType::Int8:
    case WireType::UInt16:
    case WireType::Int16:
    case WireType::Int32: {
      if (!a.small) fail(range_error_text(letter, true), field, element);
      std::int64_t lo = 0, hi = 0;
      switch (t) {
        case WireType::UInt8: lo = 0; hi = 255; break;
        case WireType::Int8: lo = -128; hi = 127; break;
        case WireType::UInt16: lo = 0; hi = 65535; break;
        case WireType::Int16: lo = -32768; hi = 32767; break;
        default: lo = std::numeric_limits<std::int32_t>::min(); hi = std::numeric_limits<std::int32_t>::max(); break;
      }
      if (a.v < lo || a.v > hi) fail(range_error_text(letter, false), field, element);
      // Two's complement keeps the low bytes right for negative numbers: -2 as Int16 becomes FE
      // FF.
      put_le(out, static_cast<std::uint64_t>(a.v), wire_width(t));
      return;
    }
    case WireType::UInt32:
      // A negative number takes the general text here, unlike in the narrower types: -1 gives
      // "argument out of range", 4294967296 gives the 'I' text.
      if (a.negative || !a.fits_u64) fail(range_error_text(letter, true), field, element);
      if (a.u > std::numeric_limits<std::uint32_t>::max()) fail(range_error_text(letter, false), field, element);
      put_le(out, a.u, 4);
      return;
    case WireType::UInt64:
      if (a.negative || !a.fits_u64) fail(range_error_text(letter, true), field, element);
      put_le(out, a.u, 8);
      return;
    case WireType::Int64:
      if (!a.small) fail(range_error_text(letter, true), field, element);
      put_le(out, static_cast<std::uint64_t>(a.v), 8);
      return;
    default:
      return;
  }
}

// Single precision as the host packs it: values that round to infinity are refused.
void pack_float(Bytes& out, const Value& x, int field, int element) {
  double d = 0;
  bool from_int = false;
  if (x.kind() == Value::Kind::Float) {
    d = x.as_float();
  } else if (x.is_int()) {
    from_int = true;
    try {
      d = x.as_float();
    } catch (const tarvik::Error&) {
      fail(kNotFloat, field, element);
    }
  } else {
    fail(kNotFloat, field, element);
  }
  float f = 0;
  // Infinities and NaN skip this branch and are packed as they are.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Between FLT_MAX and the midpoint to the next power of two it rounds down to FLT_MAX.
    const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // The limit is halfway between FLT_MAX, which is 2^128 - 2^104, and 2^128. The halfway value
    // itself would round to infinity, hence >= and not >.
    if (std::fabs(d) >= limit) {
      if (from_int) fail("int too large to convert", field, element);
      fail(kFloatTooLarge, field, element, true);
    }
    f = d > 0 ? FLT_MAX : -FLT_MAX;
  } else {
    f = static_cast<float>(d);
  }
  std::uint32_t bits;
  // Copies the bit pattern without an aliasing cast: 1.0 is 0x3F800000 and goes out as 00 00 80
  // 3F.
  std::memcpy(&bits, &f, 4);
  put_le(out, bits, 4);
}

void pack_double(Bytes& out, const Value& x, int field, int element) {
  double d = 0;
  if (x.kind() == Value::Kind::Float || x.is_int()) {
    try {
      d = x.as_float();
    } catch (const tarvik::Error&) {
      fail(kNotFloat, field, element);
    }
  } else {
    fail(kNotFloat, field, element);
  }
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_le(out, bits, 8);
}

void pack_scalar(Bytes& out, WireType t, const Value& x, int field, int element) {
  if (t == WireType::Float) pack_float(out, x, field, element);
  else if (t == WireType::Double) pack_double(out, x, field, element);
  else pack_integer(out, t, x, field, element);
}

// Number of code points of UTF-8 text (what the host's len() of a str gives).
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Element i of an indexable value, as the host's v[i] would give it.
Value element_of(const Value& v, int i) {
  switch (v.kind()) {
    // No bounds test here or for bytes: check_indexable() must have passed for the same value and
    // length.
    case Value::Kind::List: return v.as_list()[static_cast<std::size_t>(i)];
    // The step through uint8_t keeps bytes at 0 to 255; a signed char would turn FF into -1.
    case Value::Kind::Bytes: return Value(static_cast<int>(static_cast<std::uint8_t>(v.as_bytes()[static_cast<std::size_t>(i)])));
    case Value::Kind::Map: return v.at(Value(i));
    case Value::Kind::Str: {
      const std::string& s = v.as_str();
      std::size_t pos = 0;
      for (int k = 0; pos < s.size(); ++k) {
        std::size_t start = pos++;
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
        // A character comes back as text, so pack_scalar() refuses it: a long enough string passes
        // the index check and fails there.
        if (k == i) return Value(s.substr(start, pos - start));
      }
      return Value();
    }
    default: return Value();
  }
}

// Reads elements 0..n-1 the way the host indexes; raises its index, key or type error.
void check_indexable(const Value& v, int n) {
  // Asks for at least n elements; extra ones pass and are not packed. A map must hold the integer
  // keys 0 to n - 1, and at() is called only for its error.
  std::size_t have = 0;
  switch (v.kind()) {
    case Value::Kind::List: have = v.as_list().size(); if (have < static_cast<std::size_t>(n)) throw IndexError("list index out of range"); return;
    case Value::Kind::Bytes: have = v.as_bytes().size(); if (have < static_cast<std::size_t>(n)) throw IndexError("index out of range"); return;
    case Value::Kind::Str: have = code_points(v.as_str()); if (have < static_cast<std::size_t>(n)) throw IndexError("string index out of range"); return;
    case Value::Kind::Map:
      for (int i = 0; i < n; ++i) (void)v.at(Value(i));
      return;
    default:
      throw TypeError(std::string("'") + v.type_name() + "' object is not subscriptable");
  }
}

}  // namespace

std::string range_error_text(char letter, bool outside_long) {
  if (outside_long) return "argument out of range";
  switch (letter) {
    case 'B': return "ubyte format requires 0 <= number <= 255";
    case 'b': return "byte format requires -128 <= number <= 127";
    case 'H': return "ushort format requires 0 <= number <= 65535";
    case 'h': return "short format requires -32768 <= number <= 32767";
    case 'I': return "'I' format requires 0 <= number <= 4294967295";
    case 'i': return "'i' format requires -2147483648 <= number <= 2147483647";
    default: return "argument out of range";
  }
}

std::uint16_t frame_crc(const std::uint8_t* data, std::size_t len, std::uint8_t crc_extra) noexcept {
  tarvik::system::X25Crc crc;
  // Byte 0 is left out. The test also stops len - 1 from wrapping to a huge count when len is 0;
  // then crc_extra alone is summed.
  if (len > 1) crc.accumulate(std::span<const std::uint8_t>(data + 1, len - 1));
  crc.accumulate(crc_extra);
  return crc.crc();
}

// Starts from the marker and fills bytes 1 to 5 in frame order; the two flag values are not
// written. Each value is checked before it is narrowed, so a msgId of 300 throws and is not cut to
// 44.
std::array<std::uint8_t, 6> Header::pack() const {
  const std::int64_t values[5] = {mlen, seq, srcSystem, srcComponent, msgId};
  std::array<std::uint8_t, 6> out{kMarkerV1};
  for (int i = 0; i < 5; ++i) {
    if (values[i] < 0 || values[i] > 255) throw PackError(range_error_text('B', false));
    out[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(values[i]);
  }
  return out;
}

// def keeps the address of the row, so the row must outlive the message.
Message::Message(const MessageDef& d) : def(&d), fields(d.fields.size()) { header.msgId = d.id; }

Message::Message(const MessageDef& d, std::vector<Value> field_values) : def(&d), fields(std::move(field_values)) {
  header.msgId = d.id;
  if (fields.size() != d.fields.size())
    throw TypeError(d.class_name + " takes " + std::to_string(d.fields.size()) + " field values but " +
                    std::to_string(fields.size()) + " were given");
}

Message Message::make(std::string_view name, std::vector<Value> field_values) {
  const MessageDef* d = find_message(name);
  if (!d) throw ValueError("no MAVLink message named " + std::string(name));
  return Message(*d, std::move(field_values));
}

Message Message::make(int id, std::vector<Value> field_values) {
  const MessageDef* d = find_message(id);
  if (!d) throw ValueError("no MAVLink message with id " + std::to_string(id));
  return Message(*d, std::move(field_values));
}

// A set pseudo_type wins even when def is present; with neither, the name is empty.
std::string_view Message::type() const noexcept {
  if (def && pseudo_type.empty()) return def->name;
  return pseudo_type;
}

// The name may be unknown, or the public fields vector may be shorter than the row. Both give
// KeyError.
const Value& Message::field(std::string_view name) const {
  int i = def ? def->field_index(name) : -1;
  if (i < 0 || static_cast<std::size_t>(i) >= fields.size()) throw KeyError(Value(name));
  return fields[static_cast<std::size_t>(i)];
}

Value& Message::field(std::string_view name) {
  return const_cast<Value&>(static_cast<const Message*>(this)->field(name));
}

Bytes Message::pack_payload() const {
  if (!def) throw TypeError("a pseudo-message has no payload layout");
  return mavlink::pack_payload(*def, fields);
}

// Walks def.wire but takes each value by ctor_index, since fields stay in constructor order. The
// count test comes first because both loops index fields without a check.
Bytes pack_payload(const MessageDef& def, const std::vector<Value>& fields) {
  if (fields.size() != def.fields.size())
    throw TypeError(def.class_name + " takes " + std::to_string(def.fields.size()) + " field values but " +
                    std::to_string(fields.size()) + " were given");
  // Every array element is read before anything is packed.
  for (std::size_t w = 0; w < def.wire.size(); ++w) {
    const FieldDef& f = def.wire_field(w);
    if (f.is_numeric_array()) check_indexable(fields[static_cast<std::size_t>(f.ctor_index)], f.array_length);
  }
  Bytes out;
  out.reserve(def.payload_length);
  for (std::size_t w = 0; w < def.wire.size(); ++w) {
    const FieldDef& f = def.wire_field(w);
    const Value& v = fields[static_cast<std::size_t>(f.ctor_index)];
    if (f.is_char()) {
      if (!v.is_bytes()) fail(kNotBytes, f.ctor_index, -1);
      const std::string& s = v.as_bytes();
      // Text is cut or zero-filled to the exact field length, without an error: for length 4, "AB"
      // gives 41 42 00 00 and "ABCDEF" gives 41 42 43 44.
      std::size_t n = std::min(s.size(), static_cast<std::size_t>(f.array_length));
      out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
      out.insert(out.end(), static_cast<std::size_t>(f.array_length) - n, 0);
    } else if (f.is_numeric_array()) {
      if (v.is_list()) {
        const List& l = v.as_list();
        for (int i = 0; i < f.array_length; ++i) pack_scalar(out, f.type, l[static_cast<std::size_t>(i)], f.ctor_index, i);
      } else {
        for (int i = 0; i < f.array_length; ++i) pack_scalar(out, f.type, element_of(v, i), f.ctor_index, i);
      }
    } else {
      pack_scalar(out, f.type, v, f.ctor_index, -1);
    }
  }
  return out;
}

// All or nothing: one bad byte replaces the whole text, good part included.
std::string to_string(std::string_view bytes) { return is_utf8(bytes) ? std::string(bytes) : "_XXX"; }

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // Length from the lead byte; 0 marks bytes that cannot start a character, 80 to C1 and F5 to
    // FF. Starting two-byte forms at C2 rules out their overlong cases, so the later test covers
    // only three and four bytes.
    int len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >> 4) == 0xE ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > bytes.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC builds 2, then 130, then 8364, which is
      // U+20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string value_text(const Value& v) { return v.str(); }

// Only trailing NULs go, such as the zero fill of pack_payload(); a NUL inside the text stays.
Value Message::format_attr(std::string_view name) const {
  const Value& v = field(name);
  if (!v.is_bytes()) return v;
  std::string s = to_string(v.as_bytes());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return Value(std::move(s));
}

std::string Message::str() const {
  std::string out(type());
  out += " {";
  if (def) {
    for (std::size_t i = 0; i < def->fields.size() && i < fields.size(); ++i) {
      const FieldDef& f = def->fields[i];
      out += f.name;
      out += " : ";
      if (f.secret) out += kSecretText;
      else out += value_text(format_attr(f.name));
      out += ", ";
    }
  }
  // Cuts the ", " left after the last field. The " {" added above guarantees two characters to
  // remove.
  out.resize(out.size() - 2);
  out += "}";
  return out;
}

Value Message::to_dict() const {
  Map m;
  m.set(Value("mavpackettype"), Value(std::string(type())));
  if (def)
    for (std::size_t i = 0; i < def->fields.size() && i < fields.size(); ++i)
      m.set(Value(def->fields[i].name), format_attr(def->fields[i].name));
  return Value(std::move(m));
}

std::string Message::to_json() const { return json::dumps(to_dict()); }

bool operator==(const Message& a, const Message& b) {
  if (a.type() != b.type() || a.seq() != b.seq() || a.src_system() != b.src_system() ||
      a.src_component() != b.src_component())
    return false;
  // Without a row there are no fields to compare, so equal type, sequence and source ids are
  // enough.
  if (!a.def) return true;
  for (const FieldDef& f : a.def->fields) {
    // Fields of a are looked up in b by name, so their position in the row does not matter.
    if (!b.def || b.def->field_index(f.name) < 0) return false;
    if (a.format_attr(f.name) != b.format_attr(f.name)) return false;
  }
  return true;
}

}  // namespace tarvik::orvo::mavlink
