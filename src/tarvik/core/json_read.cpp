#include "tarvik/core/json_read.hpp"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/stack_room.hpp"
#include "tarvik/core/utf8.hpp"

namespace tarvik::json {

namespace {

// Bytes between two polls of a long read (a huge line ends on Ctrl-C within it).
constexpr std::size_t kPollEvery = 1 << 20;

// Strict UTF-8, as the host's 'utf-8' codec decodes: the first bad byte is the error. Nothing is
// made: the parser reads the bytes themselves.
void check_utf8(std::string_view in, const Poll& poll) {
  auto fail = [&](std::size_t pos, const char* reason) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(in[pos]));
    throw ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " + std::to_string(pos) +
                     ": " + reason);
  };
  std::size_t i = 0, next_poll = poll ? kPollEvery : SIZE_MAX;
  while (i < in.size()) {
    if (i >= next_poll) {
      poll();
      next_poll = i + kPollEvery;
    }
    // Plain ASCII eight bytes at a time.
    while (i + 8 <= in.size()) {
      std::uint64_t word;
      std::memcpy(&word, in.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
      if (i >= next_poll) break;
    }
    if (i >= in.size() || i >= next_poll) continue;
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail(i, "invalid start byte");
    }
    for (int k = 1; k < len; ++k) {
      if (i + k >= in.size()) fail(i, "unexpected end of data");
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) fail(i, "invalid continuation byte");
    }
    i += static_cast<std::size_t>(len);
  }
}

double c_strtod(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Reads valid UTF-8 bytes in place. The host reads the text decoded, with "\r\n" and a lone "\r"
// as "\n" (text mode): the same document, since both are blanks between values and control
// characters inside a string; only an error's position counts characters that way (fail()).
class Parser {
 public:
  Parser(std::string_view text, const Poll& poll) : s_(text), poll_(poll) {}

  Value document() {
    if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t i = skip_ws(0);
    Value v = value(i, 0);
    i = skip_ws(i);
    if (i != s_.size()) fail("Extra data", i);
    return v;
  }

  // `pos` is a byte position: the message names the character there, its line and column, as
  // in the decoded text with its newlines made "\n".
  [[noreturn]] void fail(const std::string& msg, std::size_t pos) const {
    std::size_t chars = 0, line = 1, last_newline = std::string_view::npos;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(s_[k]);
      if ((c & 0xC0) == 0x80) continue;  // inside a character
      if (c == '\n' || c == '\r') {
        if (c == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n') ++k;  // "\r\n" is one newline
        ++line, last_newline = chars;
      }
      ++chars;
    }
    if (pos > s_.size()) chars += pos - s_.size();
    std::size_t col = last_newline == std::string_view::npos ? chars + 1 : chars - last_newline;
    throw ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(chars) + ")");
  }

 private:
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  bool word(std::size_t i, std::string_view w) const { return s_.substr(i).starts_with(w); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void maybe_poll(std::size_t i) {
    if (poll_ && i >= next_poll_) {
      poll_();
      next_poll_ = i + kPollEvery;
    }
  }

  std::size_t skip_ws(std::size_t i) {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) {
      ++i;
      if ((i & 0xFFFF) == 0) maybe_poll(i);
    }
    return i;
  }

  // The value at i; i ends after it.
  Value value(std::size_t& i, int depth) {
    if (poll_ && ++values_ % 4096 == 0) poll_();
    maybe_poll(i);
    if (i >= s_.size()) fail("Expecting value", i);
    char c = s_[i];
    if (c == '"') return Value(string(i));
    if (c == '{' || c == '[') {
      if (depth >= kMaxReadDepth) fail("Nesting too deep", i);
      if (stack::exhausted()) throw ValueError("maximum recursion depth exceeded while decoding a JSON document");
      return c == '{' ? object(i, depth + 1) : array(i, depth + 1);
    }
    if (c == 'n' && word(i, "null")) return i += 4, Value();
    if (c == 't' && word(i, "true")) return i += 4, Value(true);
    if (c == 'f' && word(i, "false")) return i += 5, Value(false);
    if (c == 'N' && word(i, "NaN")) return i += 3, Value(std::numeric_limits<double>::quiet_NaN());
    if (c == 'I' && word(i, "Infinity")) return i += 8, Value(std::numeric_limits<double>::infinity());
    if (c == '-' && word(i, "-Infinity")) return i += 9, Value(-std::numeric_limits<double>::infinity());
    return number(i);
  }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
  Value number(std::size_t& i) {
    std::size_t start = i, k = i;
    if (at(k, '-')) ++k;
    if (k < s_.size() && s_[k] >= '1' && s_[k] <= '9') {
      while (k < s_.size() && digit(s_[k])) ++k;
    } else if (at(k, '0')) {
      ++k;
    } else {
      fail("Expecting value", start);
    }
    bool real = false;
    if (at(k, '.') && k + 1 < s_.size() && digit(s_[k + 1])) {
      real = true;
      k += 2;
      while (k < s_.size() && digit(s_[k])) ++k;
    }
    if (at(k, 'e') || at(k, 'E')) {
      std::size_t e = k + 1;
      if (at(e, '+') || at(e, '-')) ++e;
      if (e < s_.size() && digit(s_[e])) {
        real = true;
        while (e < s_.size() && digit(s_[e])) ++e;
        k = e;
      }
    }
    std::string text(s_.substr(start, k - start));
    i = k;
    if (real) return Value(c_strtod(text));
    return Value::integer_text(text);
  }

  static bool plain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; }

  std::string string(std::size_t& i) {
    const std::size_t start = i++;
    // The text is never longer than its bytes up to the closing quote: one allocation of that
    // size, so a huge text takes its own size once.
    std::size_t end = i, scan_poll = i + kPollEvery;
    for (;;) {
      if (poll_ && end >= scan_poll) {
        poll_();
        scan_poll = end + kPollEvery;
      }
      const std::size_t stop = std::min(s_.size(), end + kPollEvery);
      const void* q = std::memchr(s_.data() + end, '"', stop - end);
      if (!q) {
        end = stop;
        if (end >= s_.size()) break;
        continue;
      }
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t b = quote;
      while (b > i && s_[b - 1] == '\\') --b;
      if ((quote - b) % 2 == 0) {
        end = quote;
        break;
      }
      end = quote + 1;
    }
    std::string out;
    out.reserve(std::min(end, s_.size()) - i);
    for (;;) {
      // A run of plain bytes at once (a poll a piece).
      maybe_poll(i);
      const std::size_t stop = std::min(s_.size(), i + kPollEvery);
      std::size_t j = i;
      while (j < stop && plain(static_cast<unsigned char>(s_[j]))) ++j;
      out.append(s_.data() + i, j - i);
      i = j;
      if (i == stop && i < s_.size()) continue;
      if (i >= s_.size()) fail("Unterminated string starting at", start);
      const char c = s_[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", i);
      if (i + 1 >= s_.size()) fail("Unterminated string starting at", start);
      const char e = s_[i + 1];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4(i + 2, i);
          std::size_t next = i + 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && at(next, '\\') && at(next + 1, 'u')) {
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
    unsigned v = 0;
    const char* digits = s_.data() + from;
    if (from + 4 > s_.size() || std::from_chars(digits, digits + 4, v, 16).ptr != digits + 4)
      fail("Invalid \\uXXXX escape", escape_at);
    return static_cast<char32_t>(v);
  }

  Value object(std::size_t& i, int depth) {
    Map m;
    i = skip_ws(i + 1);
    if (at(i, '}')) return ++i, Value(std::move(m));
    for (;;) {
      if (!at(i, '"')) fail("Expecting property name enclosed in double quotes", i);
      Value key(string(i));
      i = skip_ws(i);
      if (!at(i, ':')) fail("Expecting ':' delimiter", i);
      i = skip_ws(i + 1);
      m.set(key, value(i, depth));
      i = skip_ws(i);
      if (at(i, '}')) return ++i, Value(std::move(m));
      if (!at(i, ',')) fail("Expecting ',' delimiter", i);
      i = skip_ws(i + 1);
    }
  }

  Value array(std::size_t& i, int depth) {
    List l;
    i = skip_ws(i + 1);
    if (at(i, ']')) return ++i, Value(std::move(l));
    for (;;) {
      l.push_back(value(i, depth));
      i = skip_ws(i);
      if (at(i, ']')) return ++i, Value(std::move(l));
      if (!at(i, ',')) fail("Expecting ',' delimiter", i);
      i = skip_ws(i + 1);
    }
  }

  std::string_view s_;
  const Poll& poll_;
  std::size_t values_ = 0, next_poll_ = kPollEvery;
};

}  // namespace

Value parse_file(std::string_view bytes, const Poll& poll) {
  if (poll) poll();
  check_utf8(bytes, poll);
  if (poll) poll();
  Parser p(bytes, poll);
  return p.document();
}

}  // namespace tarvik::json
