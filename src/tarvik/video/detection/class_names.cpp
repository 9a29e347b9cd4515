/*
 * Parses a class table with a small cursor-based reader. parse_class_names tells a list from a
 * mapping by the opening bracket, then pulls keys and quoted texts through one Reader, which moves
 * forward through the text. A failure anywhere is a nullopt passed straight up, so a half-read
 * table is never returned. Entries come out in the order of the text.
 */
#include "tarvik/video/detection/class_names.hpp"

#include <cstdint>
#include <unordered_map>

#include "tarvik/core/utf8.hpp"

namespace tarvik::video {

namespace {

// Checked before an entry is read: 1,048,576 entries pass, and one more fails the whole table.
constexpr std::size_t kMaxClasses = 1u << 20;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // On a mismatch only white space has been consumed, so a caller can go on to try another
  // character.
  bool eat(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  bool at_quote() {
    skip_space();
    return i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"');
  }

  // Whole number of at most 18 digits.
  std::optional<long long> number() {
    skip_space();
    std::size_t start = i_;
    long long v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Eighteen digits stay below 10^18, which a long long holds, so v * 10 cannot overflow. A
      // nineteenth digit fails the read instead of being cut off.
      if (i_ - start >= 18) return std::nullopt;
      v = v * 10 + (s_[i_++] - '0');
    }
    // No digit at all, which is also how a sign such as in "-1" is refused.
    if (i_ == start) return std::nullopt;
    return v;
  }

  std::optional<std::string> text() {
    skip_space();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return std::nullopt;
    const char quote = s_[i_++];
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      // Only the kind of quote that opened the text closes it, so "it's" in double quotes needs no
      // escape.
      if (c == quote) return out;
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '\\': case '\'': case '"': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\n': break;  // line continuation
        case 'x': if (!code_point(2, 16, out)) return std::nullopt; break;
        case 'u': if (!code_point(4, 16, out)) return std::nullopt; break;
        case 'U': if (!code_point(8, 16, out)) return std::nullopt; break;
        default:
          if (e >= '0' && e <= '7') {
            // Steps back so that code_point sees the first octal digit too: \101 is read as 1, 0,
            // 1, which makes 65, 'A'.
            --i_;
            if (!code_point(3, 8, out, true)) return std::nullopt;
          } else {
            // An unknown escape keeps its backslash: \d gives two characters.
            out += '\\';
            out += e;
          }
      }
    }
    return std::nullopt;
  }

 private:
  // `digits` digits in `base` (octal: up to 3) as one code point, written as UTF-8.
  bool code_point(int digits, int base, std::string& out, bool up_to = false) {
    std::uint32_t cp = 0;
    int n = 0;
    for (; n < digits && i_ < s_.size(); ++n) {
      char c = s_[i_];
      // 99 is above both bases, so a character that is no digit stops the loop just as an 8 does
      // in octal.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) break;
      cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
      ++i_;
    }
    // Hex escapes need their full length, so \x4 before the closing quote fails, while octal \7 is
    // complete with one digit.
    if (n == 0 || (!up_to && n != digits)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // A view only: the parsed text must outlive the Reader.
  std::string_view s_;
  std::size_t i_ = 0;
};

// A key: a bare whole number, or one in quotes.
std::optional<long long> key(Reader& r) {
  if (!r.at_quote()) return r.number();
  std::optional<std::string> t = r.text();
  // The same limit of 18 digits as for bare keys, again so that the sum below cannot overflow.
  if (!t || t->empty() || t->size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : *t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<ClassNames> parse_class_names(std::string_view text) {
  Reader r(text);
  ClassNames names;
  if (r.eat('[')) {
    // Testing for the bracket at the start of each round accepts both [] and a trailing comma, as
    // in ['a',]. A lone comma, [,], fails because text() finds no quote.
    while (!r.eat(']')) {
      if (names.size() >= kMaxClasses) return std::nullopt;
      std::optional<std::string> name = r.text();
      if (!name) return std::nullopt;
      names.emplace_back(static_cast<long long>(names.size()), std::move(*name));
      if (!r.eat(',')) {
        if (!r.eat(']')) return std::nullopt;
        break;
      }
    }
    return r.at_end() ? std::optional<ClassNames>(std::move(names)) : std::nullopt;
  }
  if (!r.eat('{')) return std::nullopt;
  // Maps an id to its position in names, so a repeated key is found without a scan.
  std::unordered_map<long long, std::size_t> where;
  while (!r.eat('}')) {
    if (names.size() >= kMaxClasses) return std::nullopt;
    std::optional<long long> id = key(r);
    if (!id || !r.eat(':')) return std::nullopt;
    std::optional<std::string> name = r.text();
    if (!name) return std::nullopt;
    auto [it, fresh] = where.emplace(*id, names.size());
    if (fresh) names.emplace_back(*id, std::move(*name));
    else names[it->second].second = std::move(*name);  // a repeated key keeps its place, takes the last name
    if (!r.eat(',')) {
      if (!r.eat('}')) return std::nullopt;
      break;
    }
  }
  // Only white space may follow the closing bracket.
  return r.at_end() ? std::optional<ClassNames>(std::move(names)) : std::nullopt;
}

}  // namespace tarvik::video
