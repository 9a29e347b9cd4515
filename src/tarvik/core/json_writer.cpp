/*
 * Writes Values as JSON text at the end of a string, walking lists and maps depth first.
 * append_value starts value_into at depth 0, and value_into calls itself for the elements. Text
 * goes through append_string, which escapes whatever is not printable ASCII; a map key that is not
 * a string is first made text by key_text. ObjectWriter follows the same separator rule for
 * objects written key by key. A throw leaves in the string what was already appended.
 */
#include "tarvik/core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u4(std::string& out, std::uint32_t u) {
  char b[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
  out.append(b, 6);
}

// Printable ASCII that stands for itself inside a JSON string.
constexpr bool plain(unsigned char c) noexcept { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not a
// valid, shortest-form sequence of a scalar value.
int decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the later bytes are read, so a sequence cut off by the end of s never reads
  // past it.
  if (i + static_cast<std::size_t>(len) > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. ED A0 80 decodes to 0xD800, a
  // surrogate, and is refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void check_depth(int depth) {
  // Depth kMaxDepth itself is still allowed. This bounds the recursion of value_into.
  if (depth > kMaxDepth) throw ValueError(too_deep_text());
}

void value_into(std::string& out, const Value& v, Separators sep, int depth);

}  // namespace

void append_code_point(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (cp >= 0x20 && cp <= 0x7E) {
    out += static_cast<char>(cp);
  } else if (cp >= 0x10000) {
    std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
    append_u4(out, 0xD800 | (v >> 10));
    append_u4(out, 0xDC00 | (v & 0x3FF));
  } else {
    append_u4(out, static_cast<std::uint32_t>(cp));
  }
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    char32_t cp = 0;
    int len = decode_utf8(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    append_code_point(out, cp);
    i += static_cast<std::size_t>(len);
  }
  out += '"';
}

// Uses append_string's own decoder: true means append_string would replace no byte of s.
bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    int len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

void append_int(std::string& out, std::int64_t v) {
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_float_repr(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  // Shortest round-trip digits in scientific form, then the host's layout.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  // The sign is taken off the text, not the value, so negative zero keeps it: "-0.0".
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Shortest round-trip digits of a double are at most 17.
  char digits[20];
  int nd = 0;
  const char* e = p;
  for (; e < end && *e != 'e'; ++e)
    if (*e != '.') digits[nd++] = *e;
  int exp = 0;
  // from_chars takes a minus sign but refuses a plus, which is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  // 1e15 is written 1000000000000000.0 and 1e16 as 1e+16; 0.0001 stays as it is and 0.00001
  // becomes 1e-05.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    append_int(out, a);
    return;
  }
  // 0.00123 has digits 123 and exp -3, so point is -2: "0.", two zeros, the digits. 100 has digit
  // 1 and point 3: "1", two zeros, ".0". 12.5 has digits 125 and point 2, which splits them.
  int point = exp + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(nd));
  } else if (point >= nd) {
    out.append(digits, static_cast<std::size_t>(nd));
    out.append(static_cast<std::size_t>(point - nd), '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(nd - point));
  }
}

// Non-finite values take the spellings parse_file reads back, not those of append_float_repr.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else append_float_repr(out, d);
}

std::string not_serializable_text(std::string_view type_name) {
  return "Object of type " + std::string(type_name) + " is not JSON serializable";
}

std::string bad_key_text(std::string_view type_name) {
  return "keys must be str, int, float, bool or None, not " + std::string(type_name);
}

std::string too_deep_text() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

// The text comes back without quotes or escapes; value_into passes it to append_string. The
// integer 1 and the string "1" give the same text, and nothing here merges them.
std::string key_text(const Value& k) {
  std::string t;
  switch (k.kind()) {
    case Value::Kind::Str: return k.as_str();
    case Value::Kind::None: return "null";
    case Value::Kind::Bool: return k.as_bool() ? "true" : "false";
    case Value::Kind::Int:
    case Value::Kind::BigInt: return k.int_text();
    case Value::Kind::Float: append_float(t, k.as_float()); return t;
    default: throw TypeError(bad_key_text(k.type_name()));
  }
}

namespace {

void value_into(std::string& out, const Value& v, Separators sep, int depth) {
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: append_int(out, v.as_int()); return;
    case Value::Kind::BigInt: out += v.int_text(); return;
    case Value::Kind::Float: append_float(out, v.as_float()); return;
    case Value::Kind::Str: append_string(out, v.as_str()); return;
    case Value::Kind::Bytes: throw TypeError(not_serializable_text("bytes"));
    case Value::Kind::List: {
      // Only containers count, and an empty one counts too: a list at the top is level 1.
      check_depth(depth + 1);
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += sep.item;
        first = false;
        value_into(out, e, sep, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      check_depth(depth + 1);
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += sep.item;
        first = false;
        if (k.is_str()) append_string(out, k.as_str());
        else append_string(out, key_text(k));
        out += sep.key;
        value_into(out, e, sep, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_value(std::string& out, const Value& v, Separators sep) { value_into(out, v, sep, 0); }

std::string dumps(const Value& v, Separators sep) {
  std::string out;
  append_value(out, v, sep);
  return out;
}

void ObjectWriter::next() {
  if (!first_) out_ += sep_.item;
  first_ = false;
}

void ObjectWriter::key(std::string_view k) {
  next();
  append_string(out_, k);
  out_ += sep_.key;
}

// Copies k unescaped: the caller must pass a key without quotes, backslashes, control characters
// or non-ASCII text.
void ObjectWriter::plain_key(std::string_view k) {
  next();
  out_ += '"';
  out_ += k;
  out_ += '"';
  out_ += sep_.key;
}

}  // namespace tarvik::json
