#include "tarvik/core/json_read.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/stack_room.hpp"
#include "tarvik/core/utf8.hpp"

namespace tarvik::json {

namespace {

// Bytes between two polls of a long decode (a huge line ends on Ctrl-C within it).
constexpr std::size_t kPollEvery = 1 << 20;

// Strict UTF-8 to code points, as the host's 'utf-8' codec decodes.
std::u32string decode_utf8(std::string_view in, const Poll& poll) {
  std::u32string out;
  out.reserve(in.size());
  auto fail = [&](std::size_t pos, const char* reason) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(in[pos]));
    throw ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " + std::to_string(pos) +
                     ": " + reason);
  };
  std::size_t i = 0, next_poll = kPollEvery;
  while (i < in.size()) {
    if (poll && i >= next_poll) {
      poll();
      next_poll = i + kPollEvery;
    }
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail(i, "invalid start byte");
    }
    for (int k = 1; k < len; ++k) {
      if (i + k >= in.size()) fail(i, "unexpected end of data");
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) fail(i, "invalid continuation byte");
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Text mode: "\r\n" and a lone "\r" read as "\n" (in place).
void universal_newlines(std::u32string& text) {
  if (text.find(U'\r') == std::u32string::npos) return;
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\r') {
      text[w++] = U'\n';
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    } else {
      text[w++] = text[i];
    }
  }
  text.resize(w);
}

double c_strtod(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

class Parser {
 public:
  Parser(std::u32string text, const Poll& poll) : poll_(poll) { s_.swap(text); }

  Value document() {
    if (!s_.empty() && s_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t i = skip_ws(0);
    Value v = value(i, 0);
    i = skip_ws(i);
    if (i != s_.size()) fail("Extra data", i);
    return v;
  }

  [[noreturn]] void fail(const std::string& msg, std::size_t pos) const {
    std::size_t line = 1, last_newline = std::u32string::npos;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k)
      if (s_[k] == U'\n') ++line, last_newline = k;
    std::size_t col = last_newline == std::u32string::npos ? pos + 1 : pos - last_newline;
    throw ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(pos) + ")");
  }

 private:
  bool at(std::size_t i, char32_t c) const { return i < s_.size() && s_[i] == c; }
  bool word(std::size_t i, std::u32string_view w) const { return s_.compare(i, w.size(), w) == 0; }
  static bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && (s_[i] == U' ' || s_[i] == U'\t' || s_[i] == U'\n' || s_[i] == U'\r')) ++i;
    return i;
  }

  // The value at i; i ends after it.
  Value value(std::size_t& i, int depth) {
    if (poll_ && ++values_ % 4096 == 0) poll_();
    if (i >= s_.size()) fail("Expecting value", i);
    char32_t c = s_[i];
    if (c == U'"') return Value(string(i));
    if (c == U'{' || c == U'[') {
      if (depth >= kMaxReadDepth) fail("Nesting too deep", i);
      if (stack::exhausted()) throw ValueError("maximum recursion depth exceeded while decoding a JSON document");
      return c == U'{' ? object(i, depth + 1) : array(i, depth + 1);
    }
    if (c == U'n' && word(i, U"null")) return i += 4, Value();
    if (c == U't' && word(i, U"true")) return i += 4, Value(true);
    if (c == U'f' && word(i, U"false")) return i += 5, Value(false);
    if (c == U'N' && word(i, U"NaN")) return i += 3, Value(std::numeric_limits<double>::quiet_NaN());
    if (c == U'I' && word(i, U"Infinity")) return i += 8, Value(std::numeric_limits<double>::infinity());
    if (c == U'-' && word(i, U"-Infinity")) return i += 9, Value(-std::numeric_limits<double>::infinity());
    return number(i);
  }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
  Value number(std::size_t& i) {
    std::size_t start = i, k = i;
    if (at(k, U'-')) ++k;
    if (k < s_.size() && s_[k] >= U'1' && s_[k] <= U'9') {
      while (k < s_.size() && digit(s_[k])) ++k;
    } else if (at(k, U'0')) {
      ++k;
    } else {
      fail("Expecting value", start);
    }
    bool real = false;
    if (at(k, U'.') && k + 1 < s_.size() && digit(s_[k + 1])) {
      real = true;
      k += 2;
      while (k < s_.size() && digit(s_[k])) ++k;
    }
    if (at(k, U'e') || at(k, U'E')) {
      std::size_t e = k + 1;
      if (at(e, U'+') || at(e, U'-')) ++e;
      if (e < s_.size() && digit(s_[e])) {
        real = true;
        while (e < s_.size() && digit(s_[e])) ++e;
        k = e;
      }
    }
    std::string text(s_.begin() + static_cast<std::ptrdiff_t>(start), s_.begin() + static_cast<std::ptrdiff_t>(k));
    i = k;
    if (real) return Value(c_strtod(text));
    return Value::integer_text(text);
  }

  std::string string(std::size_t& i) {
    std::size_t start = i++;
    std::string out;
    for (;;) {
      if (i >= s_.size()) fail("Unterminated string starting at", start);
      char32_t c = s_[i];
      if (c == U'"') {
        ++i;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", i);
      if (c != U'\\') {
        append_utf8(out, c);
        ++i;
        continue;
      }
      if (i + 1 >= s_.size()) fail("Unterminated string starting at", start);
      char32_t e = s_[i + 1];
      switch (e) {
        case U'"': out.push_back('"'); break;
        case U'\\': out.push_back('\\'); break;
        case U'/': out.push_back('/'); break;
        case U'b': out.push_back('\b'); break;
        case U'f': out.push_back('\f'); break;
        case U'n': out.push_back('\n'); break;
        case U'r': out.push_back('\r'); break;
        case U't': out.push_back('\t'); break;
        case U'u': {
          char32_t cp = hex4(i + 2, i);
          std::size_t next = i + 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && at(next, U'\\') && at(next + 1, U'u')) {
            char32_t low = hex4(next + 2, next);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              next += 6;
            }
          }
          // The host keeps a lone surrogate in its text; UTF-8 text cannot hold one.
          if (cp >= 0xD800 && cp <= 0xDFFF) fail("Lone surrogate in \\u escape is not supported", i);
          append_utf8(out, cp);
          i = next;
          continue;
        }
        default: fail("Invalid \\escape", i);
      }
      i += 2;
    }
  }

  char32_t hex4(std::size_t from, std::size_t escape_at) const {
    if (from + 4 > s_.size()) fail("Invalid \\uXXXX escape", escape_at);
    char32_t v = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
      char32_t c = s_[k];
      int d;
      if (c >= U'0' && c <= U'9') d = static_cast<int>(c - U'0');
      else if (c >= U'a' && c <= U'f') d = static_cast<int>(c - U'a') + 10;
      else if (c >= U'A' && c <= U'F') d = static_cast<int>(c - U'A') + 10;
      else fail("Invalid \\uXXXX escape", escape_at);
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  Value object(std::size_t& i, int depth) {
    Map m;
    i = skip_ws(i + 1);
    if (at(i, U'}')) return ++i, Value(std::move(m));
    for (;;) {
      if (!at(i, U'"')) fail("Expecting property name enclosed in double quotes", i);
      Value key(string(i));
      i = skip_ws(i);
      if (!at(i, U':')) fail("Expecting ':' delimiter", i);
      i = skip_ws(i + 1);
      m.set(key, value(i, depth));
      i = skip_ws(i);
      if (at(i, U'}')) return ++i, Value(std::move(m));
      if (!at(i, U',')) fail("Expecting ',' delimiter", i);
      i = skip_ws(i + 1);
    }
  }

  Value array(std::size_t& i, int depth) {
    List l;
    i = skip_ws(i + 1);
    if (at(i, U']')) return ++i, Value(std::move(l));
    for (;;) {
      l.push_back(value(i, depth));
      i = skip_ws(i);
      if (at(i, U']')) return ++i, Value(std::move(l));
      if (!at(i, U',')) fail("Expecting ',' delimiter", i);
      i = skip_ws(i + 1);
    }
  }

  std::u32string s_;
  const Poll& poll_;
  std::size_t values_ = 0;
};

}  // namespace

Value parse_file(std::string_view bytes, const Poll& poll) {
  if (poll) poll();
  std::u32string text = decode_utf8(bytes, poll);
  universal_newlines(text);
  if (poll) poll();
  Parser p(std::move(text), poll);
  return p.document();
}

}  // namespace tarvik::json
