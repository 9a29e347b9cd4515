// JSON text exactly as the host's json.dumps writes it with its default ensure_ascii: every
// character outside printable ASCII escaped (\u00e9, surrogate pairs above U+FFFF), floats as
// their shortest round-trip text (1.0, 1e-05, 1e+16), NaN and Infinity as bare tokens, map keys
// of the kinds the host accepts turned into text. Two layouts: the default one (", " and ": ")
// and the compact one ("," and ":") that the journals write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {
class Value;
}

namespace tarvik::json {

struct Separators {
  std::string_view item;  // between members and array items
  std::string_view key;   // between a key and its value
};

inline constexpr Separators kDefault{", ", ": "};  // json.dumps(v)
inline constexpr Separators kCompact{",", ":"};    // json.dumps(v, separators=(",", ":"))

// Containers nest at most this deep in one text; deeper ones are refused with a ValueError
// (no native stack overflow on a pathological value).
inline constexpr int kMaxDepth = 100;

// One code point as it appears inside a JSON string (quotes not included). Code points of the
// surrogate range are written as themselves (\udxxx), as the host does for lone surrogates.
void append_code_point(std::string& out, char32_t cp);
// A quoted JSON string from UTF-8 text; a byte that does not start a valid sequence is
// written as \ufffd.
void append_string(std::string& out, std::string_view utf8);
// Whether the bytes are valid UTF-8 as the host's strict decoder takes it (shortest forms,
// no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;
// Decimal digits.
void append_int(std::string& out, std::int64_t v);
// The host's float text: shortest digits that read back to the same double, ".0" kept on whole
// values, exponent form below 1e-4 and from 1e16 ("1e-05", "1.5e+16"); "nan", "inf", "-inf".
void append_float_repr(std::string& out, double d);
// A float as JSON: the float text, with NaN, Infinity and -Infinity for the non-finite ones.
void append_float(std::string& out, double d);

// A Value as JSON. Bytes values, and map keys that are not text, numbers, booleans or None,
// raise TypeError with the host's texts; nesting beyond kMaxDepth raises ValueError.
void append_value(std::string& out, const Value& v, Separators sep = kDefault);
std::string dumps(const Value& v, Separators sep = kDefault);

// The text that a non-text map key becomes ("1", "1.5", "NaN", "true", "null").
std::string key_text(const Value& key);

// Texts of the errors, shared with the binding layer's writer.
std::string not_serializable_text(std::string_view type_name);  // Object of type X is not JSON serializable
std::string bad_key_text(std::string_view type_name);           // keys must be str, int, ... not X
inline constexpr std::string_view kCircularText = "Circular reference detected";
std::string too_deep_text();

// Writes one JSON object member by member:
//   ObjectWriter o(out, kCompact); o.key("a"); json::append_int(out, 1); o.key("b"); ...; o.close();
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, Separators sep) : out_(out), sep_(sep) { out_ += '{'; }
  // Writes the separator (after the first member) and the quoted key and the key separator.
  void key(std::string_view utf8_key);
  // Same for a key known to be plain printable ASCII without quote or backslash.
  void plain_key(std::string_view ascii_key);
  void close() { out_ += '}'; }

 private:
  void next();
  std::string& out_;
  Separators sep_;
  bool first_ = true;
};

}  // namespace tarvik::json
