// Percent-encoding of URL pieces: every byte but the unreserved characters (letters, digits,
// "-._~") and those the caller keeps becomes "%XX". Header only and free of Python, so the
// facade extension can use it without linking tarvik.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::url {

inline bool unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Appends `text` to `out`, encoded; the characters in `keep` (for example "/") stay as they are.
inline void append_encoded(std::string& out, std::string_view text, std::string_view keep = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

inline std::string encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text);
  return out;
}

}  // namespace tarvik::url
