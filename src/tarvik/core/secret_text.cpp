#include "tarvik/core/secret_text.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvik/core/value.hpp"


namespace tarvik::secrets {

using namespace std::string_view_literals;  // lists of words without a strlen at each look

namespace {

char folded(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '-' ? '_' : c;  // "X-Api-Key", "private-key"
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }

bool folded_equals(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k)
    if (folded(s[k]) != lower_text[k]) return false;
  return true;
}

bool folded_ends_with(std::string_view s, std::string_view lower_text) {
  return s.size() >= lower_text.size() && folded_equals(s.substr(s.size() - lower_text.size()), lower_text);
}

// Words that count tokens ("max_tokens", "numtokens"), not hold them.
bool count_word(std::string_view w) {
  for (std::string_view c : {"max"sv, "min"sv, "num"sv, "n"sv, "total"sv, "count"sv, "used"sv, "prompt"sv,
                             "completion"sv, "input"sv, "output"sv})
    if (folded_equals(w, c)) return true;
  return false;
}

// One word of a name (a run of letters): "token", "pwd", "psk", "dsn", "cookie" alone or ending a
// run written as one word ("authtoken", "GITHUBTOKEN", "dbpwd", "wpapsk", "sentrydsn",
// "authcookie"); "tokens" unless it counts them ("max_tokens", "numtokens"). Not "tokenizer" (a longer word beginning with "token")
// nor the environment's "OLDPWD".
bool secret_word(std::string_view word, std::string_view previous) {
  if (folded_ends_with(word, "token")) return true;
  if (folded_ends_with(word, "tokens")) {
    std::string_view front = word.substr(0, word.size() - 6);
    return !(front.empty() ? count_word(previous) : count_word(front));
  }
  if (folded_equals(word, "oldpwd")) return false;
  for (std::string_view w : {"pwd"sv, "psk"sv, "dsn"sv, "cookie"sv})
    if (folded_ends_with(word, w)) return true;
  return false;
}

// A last word that makes a name about secrets rather than one: what counts or measures them
// ("token_count", "password_max", "password-age"), 1; what describes them ("password-tester",
// "password_policy"), 2; 0 for any other word.
int about_word(std::string_view w) {
  for (std::string_view c : {"count"sv, "counts"sv, "num"sv, "total"sv, "length"sv, "len"sv, "size"sv, "age"sv,
                             "expiry"sv, "expires"sv, "min"sv, "max"sv, "id"sv, "ids"sv, "used"sv, "ttl"sv})
    if (folded_equals(w, c)) return 1;
  for (std::string_view c : {"tester"sv, "testers"sv, "policy"sv, "rules"sv, "strength"sv})
    if (folded_equals(w, c)) return 2;
  return 0;
}

// A number as a text: digits, with '.', ':', '+' or '-' (a count, a length, a date, a time), and
// an ISO time's 'T' and 'Z' between digits ("2026-01-01T10:00Z").
bool number_text(std::string_view v) {
  bool digits = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c >= '0' && c <= '9') digits = true;
    else if ((c == 'T' || c == 'Z') && i > 0 && v[i - 1] >= '0' && v[i - 1] <= '9') continue;
    else if (c != '.' && c != ':' && c != '+' && c != '-') return false;
  }
  return digits;
}

// The words of a name: runs of letters, split where a lower-case letter meets an upper-case one and
// before the last capital of a capitalised run followed by lower case ("XMLToken": XML, Token).
template <class Fn>
void for_each_word(std::string_view name, Fn&& fn) {
  std::size_t i = 0;
  while (i < name.size()) {
    if (!upper(name[i]) && !lower(name[i])) {
      ++i;
      continue;
    }
    std::size_t e = i + 1;
    while (e < name.size()) {
      char p = name[e - 1], c = name[e];
      if (!upper(c) && !lower(c)) break;
      if (lower(p) && upper(c)) break;
      if (upper(p) && upper(c) && e + 1 < name.size() && lower(name[e + 1]) && e > i) break;
      ++e;
    }
    fn(name.substr(i, e - i));
    i = e;
  }
}

}  // namespace

bool is_secret_name(std::string_view name) noexcept {
  // Every word below holds an 's', a 'd', a 'k' or a 'z': a name without one is none (most keys of
  // a long text are left at one look).
  if (name.size() < 3 || std::none_of(name.begin(), name.end(), [](char c) {
        const char f = folded(c);
        return f == 's' || f == 'd' || f == 'k' || f == 'z';
      }))
    return false;
  // Words that mark a secret wherever they stand in a name ("db_password", "passwordless",
  // "privateKey"); not "secretary".
  static constexpr std::string_view kInside[] = {"password",   "passwd",      "passphrase",  "secret",     "credential",
                                                 "api_key",    "apikey",      "authorization", "private_key",
                                                 "privatekey", "access_key",  "accesskey"};
  for (std::string_view w : kInside) {
    if (name.size() < w.size()) continue;
    for (std::size_t i = 0; i + w.size() <= name.size(); ++i) {
      std::size_t k = 0;
      while (k < w.size() && folded(name[i + k]) == w[k]) ++k;
      if (k != w.size()) continue;
      const std::size_t e = i + k;
      if (w == "secret" && e + 1 < name.size() && folded(name[e]) == 'a' && folded(name[e + 1]) == 'r') continue;
      return true;
    }
  }
  // Short words that mark a secret at a word's end (secret_word).
  std::string_view previous;
  bool secret = false;
  for_each_word(name, [&](std::string_view w) {
    secret = secret || secret_word(w, previous);
    previous = w;
  });
  return secret;
}

int about_secret(std::string_view name) noexcept {
  std::size_t words = 0;
  std::string_view last;
  for_each_word(name, [&](std::string_view w) {
    ++words;
    last = w;
  });
  return words > 1 ? about_word(last) : 0;
}

bool missing_value(std::string_view value) noexcept {
  for (std::string_view m : {"None"sv, "null"sv, "NULL"sv, "false"sv, "False"sv})
    if (value == m) return true;
  return false;
}

bool plain_about(std::string_view name, std::string_view value) noexcept {
  if (missing_value(value)) return true;
  const int about = about_secret(name);
  if (about == 0 || value.empty()) return false;
  if (number_text(value)) return true;
  if (about == 1) return false;
  for (char c : value)
    if (!upper(c) && !lower(c)) return false;
  return true;
}

bool hidden_under(std::string_view name, std::string_view value) noexcept {
  return is_secret_name(name) && !plain_about(name, value);
}

bool is_sequence_token(std::string_view name) noexcept { return name.size() == 5 && folded_equals(name, "token"); }


namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [from, to) of a secret
constexpr std::size_t npos = std::string_view::npos;

// The next place of any of a few characters at or after a position that only grows: one memchr
// per character over the text in all.
template <std::size_t N>
class NextOf {
 public:
  NextOf(std::string_view s, const char (&marks)[N + 1]) : s_(s) {
    for (std::size_t k = 0; k < N; ++k) marks_[k] = marks[k], next_[k] = 0, found_[k] = false;
  }
  std::size_t from(std::size_t i) {  // the first place >= i of one of the marks, or the text's size
    std::size_t best = s_.size();
    for (std::size_t k = 0; k < N; ++k) {
      if (!found_[k] || (next_[k] < i && next_[k] < s_.size())) {
        const void* p = i < s_.size() ? std::memchr(s_.data() + i, marks_[k], s_.size() - i) : nullptr;
        next_[k] = p ? static_cast<std::size_t>(static_cast<const char*>(p) - s_.data()) : s_.size();
        found_[k] = true;
      }
      best = std::min(best, next_[k]);
    }
    return best;
  }

 private:
  std::string_view s_;
  char marks_[N];
  std::size_t next_[N];
  bool found_[N];
};

// A set of characters as a table: one look per character.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view members) {
    for (char c : members) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  bool in_[256] = {};
};

constexpr CharSet kBlank(" \t\n\r\f\v");
constexpr CharSet kSeparator(",;)]}");  // what ends a value in a structure around it
constexpr CharSet kUser("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-~%+");

bool blank(char c) { return kBlank(c); }
bool space(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '\'' || c == '"'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return lower(c) || upper(c); }
bool line_break(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }
bool word_char(char c) { return letter(c) || digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool key_char(char c) { return word_char(c) || c == '-'; }

bool lower_equals(std::string_view s, std::string_view lower_text) { return folded_equals(s, lower_text); }

// The length of a line break at `i` of any kind a text may hold: "\r\n" 2; a control but the tab
// and NUL 1; U+0085 2 and U+2028, U+2029 3 in UTF-8; 0 for none.
std::size_t break_at(std::string_view s, std::size_t i) {
  const auto u = static_cast<unsigned char>(s[i]);
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (u == '\r' && at(i + 1) == '\n') return 2;
  if (u < 0x20) return u == '\t' || u == 0 ? 0 : 1;
  if (u == 0xC2 && at(i + 1) == 0x85) return 2;
  if (u == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return 3;
  return 0;
}

// Whether a line break of U+0085, U+2028 or U+2029 ends right before `k`.
bool break_before(std::string_view s, std::size_t k) {
  for (std::size_t n = 2; n <= 3; ++n)
    if (k >= n && break_at(s, k - n) == n) return true;
  return false;
}

// ---- Rule 1: a value under a secret name ------------------------------------------------------

// Whether a setting begins at `k`: a key (quoted, or beginning with a letter or '_'), blanks, then
// '=' (unless `colon_only`) or a ':' that ends the key (before a blank, a quote or the end).
bool setting_ahead(std::string_view s, std::size_t k, bool colon_only = false) {
  const std::size_t n = s.size();
  char q = 0;
  if (k < n && quote(s[k])) q = s[k++];
  const std::size_t ks = k;
  while (k < n && key_char(s[k]) && !break_at(s, k)) ++k;
  if (k == ks || (!q && !letter(s[ks]) && s[ks] != '_')) return false;
  if (q && (k >= n || s[k++] != q)) return false;
  while (k < n && space(s[k])) ++k;
  if (k >= n) return false;
  if (s[k] == '=') return !colon_only;
  return s[k] == ':' && (q || k + 1 == n || blank(s[k + 1]) || quote(s[k + 1]));
}

// The value of "key:" (or "key=") whose line ends there, YAML's block below its key: the lines
// indented deeper than the key's column; when the first line with text is not, that line, unless
// it begins a setting of its own or a comment ("password:\nuser: bob" holds no value).
std::optional<Span> indented_value(std::string_view s, std::size_t key, std::size_t line, std::size_t brk,
                                   bool colon_only) {
  const std::size_t column = key - line;
  std::optional<Span> value;
  for (std::size_t p = brk; p < s.size();) {
    const std::size_t k = break_at(s, p);
    p += k ? k : 1;
    std::size_t text = p, eol;
    while (text < s.size() && space(s[text])) ++text;
    for (eol = text; eol < s.size() && !break_at(s, eol);) ++eol;
    if (eol == text) {
      p = eol;
      continue;
    }
    if (text - p <= column) {
      std::size_t item = text;  // a list item's key ("- user: bob")
      if (s[item] == '-' && item + 1 < eol && space(s[item + 1]))
        for (++item; item < eol && space(s[item]);) ++item;
      if (!value && s[text] != '#' && !setting_ahead(s, item, colon_only)) value = Span{text, eol};
      break;
    }
    if (!value) value = Span{text, eol};
    value->second = p = eol;
  }
  return value;
}

// The matching close of the bracket at `open`, or the text's end.
std::size_t bracket_end(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < s.size(); ++k) {
    if (s[k] == '(' || s[k] == '[' || s[k] == '{') ++depth;
    else if ((s[k] == ')' || s[k] == ']' || s[k] == '}') && --depth == 0) return k;
  }
  return s.size();
}

bool auth_scheme(std::string_view w) {
  for (std::string_view k : {"bearer"sv, "basic"sv, "digest"sv, "token"sv, "negotiate"sv, "bot"sv})
    if (lower_equals(w, k)) return true;
  return false;
}

bool contains_folded(std::string_view s, std::string_view lower_text) {
  for (std::size_t i = 0; i + lower_text.size() <= s.size(); ++i)
    if (folded_equals(s.substr(i, lower_text.size()), lower_text)) return true;
  return false;
}

// Values kept under a secret name, besides a missing one and plain_about's: the protocol's
// counters ("{'token': 7}", "aux_token : 0": a token field's name, ':' and an unquoted integer
// that fits 32 bits) and a count of secrets ("passwords: 3 tries": a plural name, at most three
// digits or digits and a word).
bool kept_number(std::string_view key, char sep, std::string_view s, std::size_t from, std::size_t to) {
  std::size_t k = from;
  std::uint64_t n = 0;
  while (k < to && digit(s[k]) && k - from < 11) n = n * 10 + static_cast<std::uint64_t>(s[k++] - '0');
  if (k == from || k - from > 10) return false;
  const bool token_field = lower_equals(key, "token") || lower_equals(key, "aux_token") || lower_equals(key, "time_token");
  // The token's number, then the container's marks or words of letters ("token: 12 ok").
  std::size_t r = k;
  while (r < to && (s[r] == ',' || s[r] == '}' || s[r] == ')')) ++r;
  if (token_field && sep == ':' && !quote(s[from - 1]) && n <= 0xFFFFFFFFull &&
      (r == to || (r == k && space(s[r]) &&
                   std::all_of(s.begin() + static_cast<std::ptrdiff_t>(r), s.begin() + static_cast<std::ptrdiff_t>(to),
                               [](char c) { return letter(c) || space(c); }))))
    return true;
  std::size_t w = k;  // digits alone (at most three) or digits and a word: a count
  while (w < to && space(s[w])) ++w;
  if (!std::all_of(s.begin() + static_cast<std::ptrdiff_t>(w), s.begin() + static_cast<std::ptrdiff_t>(to), letter) ||
      (w > k) != (w < to) || (k - from > 3 && w == to))
    return false;
  for (std::string_view p : {"passwords"sv, "passwds"sv, "passphrases"sv, "secrets"sv, "credentials"sv, "tokens"sv,
                             "keys"sv, "pwds"sv})
    if (key.size() >= p.size() && lower_equals(key.substr(key.size() - p.size()), p)) return true;
  return false;
}

// key=value, key: value, 'key': value, key => value where the key is a secret name. The value:
// quoted, to its closing quote; bracketed, to its match (either, when its run goes on past the
// close with more than a separator, read as unquoted); on the lines below its key when its line
// ends (indented_value); else unquoted: to the end of its line, over blanks, but not past the
// next setting, a query's '&', ODBC's ';' before the next key, or the close of a quote its line
// opened before the key; the marks that close the structure around the setting are given back.
void setting_spans(std::string_view s, std::vector<Span>& out) {
  // Before the key at hand: brackets opened and not closed, quotes its line left open.
  std::size_t marks_to = 0;
  int opened[3] = {0, 0, 0};
  bool quote_open[2] = {false, false};
  NextOf<2> separators(s, "=:");
  for (std::size_t i = 0; (i = separators.from(i)) < s.size(); ++i) {
    const char sep = s[i];
    std::size_t j = i;
    while (j > 0 && (space(s[j - 1]) || (sep == '=' && (line_break(s[j - 1]) || break_before(s, j))))) {
      const std::size_t b = break_before(s, j) ? (break_at(s, j - 2) == 2 ? 2 : 3) : 1;
      j -= b;
    }
    const bool quoted_key = j > 0 && quote(s[j - 1]);
    if (quoted_key) --j;
    const std::size_t key_end = j;
    while (j > 0 && key_char(s[j - 1]) && !break_before(s, j)) --j;
    if (j == key_end || (quoted_key && !(j > 0 && s[j - 1] == s[key_end]))) continue;
    const std::string_view key = s.substr(j, key_end - j);
    if (!is_secret_name(key)) continue;
    std::size_t v = i + 1;
    if (sep == '=' && v < s.size() && s[v] == '=') {  // a comparison ("token == 5"), a rule ("====")
      while (v < s.size() && s[v] == '=') ++v;
      if (v == s.size() || blank(s[v])) continue;
      v = i + 1;
    }
    if (sep == '=' && v < s.size() && s[v] == '>') ++v;
    // After '=', a line break other than a new line stands for a blank ("password=\vhunter2X").
    bool broke = false;
    while (v < s.size() && (space(s[v]) || (sep == '=' && s[v] != '\n' && s[v] != '\r' && break_at(s, v)))) {
      broke = broke || !space(s[v]);
      v += space(s[v]) ? 1 : break_at(s, v);
    }
    if (v >= s.size()) break;
    if (broke && setting_ahead(s, v)) continue;
    for (; marks_to < (quoted_key ? key_end + 1 : j); ++marks_to) {
      const char c = s[marks_to];
      if (break_at(s, marks_to)) quote_open[0] = quote_open[1] = false;
      else if (quote(c)) quote_open[c == '"'] = !quote_open[c == '"'];
      else if (const char* b = c ? std::strchr("([{", c) : nullptr) ++opened[b - "([{"];
      else if (const char* e = c ? std::strchr(")]}", c) : nullptr; e && opened[e - ")]}"] > 0) --opened[e - ")]}"];
    }
    // The value on the lines below (a YAML block scalar's "|" or ">" first).
    std::size_t b = v;
    if (sep == ':' && (s[b] == '|' || s[b] == '>')) {
      for (++b; b < s.size() && (s[b] == '-' || s[b] == '+' || digit(s[b]));) ++b;
      while (b < s.size() && space(s[b])) ++b;
    }
    if ((sep == ':' || s[v] == '\n' || s[v] == '\r') && b < s.size() && break_at(s, b)) {
      std::size_t key_line = j;
      while (key_line > 0 && !line_break(s[key_line - 1]) && !break_before(s, key_line)) --key_line;
      if (std::optional<Span> block = indented_value(s, j, key_line, b, sep == ':')) {
        // The marks that close a container opened on the key's line stay ("{x: password:\n  ***}").
        int open = 0;
        for (std::size_t k = key_line; k < j; ++k) {
          if (s[k] == '(' || s[k] == '[' || s[k] == '{') ++open;
          else if ((s[k] == ')' || s[k] == ']' || s[k] == '}') && open > 0) --open;
        }
        if (s.substr(block->first, block->second - block->first).find_first_of("([{") == npos)
          while (open-- > 0 && block->second > block->first && std::strchr(")]}", s[block->second - 1])) --block->second;
        if (!plain_about(key, s.substr(block->first, block->second - block->first))) out.push_back(*block);
        i = std::max(i, block->second);
      }
      continue;
    }
    const bool query = !quoted_key && j > 0 && (s[j - 1] == '?' || s[j - 1] == '&');
    const bool odbc = lower_equals(key, "pwd") || (j > 0 && s[j - 1] == ';');
    const char open_quote = quote_open[0] ? '\'' : quote_open[1] ? '"' : 0;
    // An unquoted value from `w`: to its line's end, but not past the next setting after a blank,
    // a query's '&', ODBC's ';' before the next key, the close of the quote its line opened.
    auto unquoted_end = [&](std::size_t w) {
      for (; w < s.size() && !break_at(s, w); ++w) {
        const char c = s[w];
        if (space(c)) {
          std::size_t n = w;
          while (n < s.size() && space(s[n])) ++n;
          if (setting_ahead(s, n)) break;
        } else if ((c == '&' && query) || (c == ';' && odbc && (w + 1 == s.size() || setting_ahead(s, w + 1)))) {
          break;
        } else if (open_quote && c == open_quote) {  // before the end, a blank, or a mark and one
          const std::size_t n = w + 1 < s.size() && (kSeparator(s[w + 1]) || s[w + 1] == ':') ? w + 2 : w + 1;
          if (n >= s.size() || blank(s[n])) break;
        }
      }
      return w;
    };
    std::size_t from = v, to = v;
    if (quoted_key && (s[v] == 'b' || s[v] == 'B') && v + 1 < s.size() && quote(s[v + 1])) ++v;  // b'...'
    if (quote(s[v])) {
      from = to = v + 1;
      while (to < s.size() && s[to] != s[v]) to += s[to] == '\\' ? 2 : 1;
      to = std::min(to, s.size());
    } else if (s[v] == '{' || s[v] == '[' || s[v] == '(') {
      from = v + 1;
      to = bracket_end(s, v);
    }
    // A quoted or bracketed value whose run goes on past its close with more than a separator and
    // a quote or the next setting: the close was the value's ("password=\"a\"b").
    std::size_t after = to + 1;
    while (from > v && after < s.size() && kSeparator(s[after])) ++after;
    const bool bare = from == v || (after < s.size() && !blank(s[after]) && !break_at(s, after) &&
                                    !(after > to + 1 && (s[after - 1] == ',' || s[after - 1] == ';') &&
                                      (quote(s[after]) || setting_ahead(s, after))));
    if (bare) {
      if (from > v) from = v;
      to = unquoted_end(from == v && to > v ? to + 1 : from);
      if (sep == ':' && !quoted_key && (lower_equals(key, "cookie") || lower_equals(key, "set_cookie")))
        while (to < s.size() && !break_at(s, to)) ++to;  // every cookie of the header
      // A missing value and separators, then the end or the next setting: the word alone.
      std::size_t m = from;
      while (m < to && !kSeparator(s[m]) && !space(s[m])) ++m;
      if (m > from && missing_value(s.substr(from, m - from))) {
        std::size_t k = m;
        while (k < to && (kSeparator(s[k]) || space(s[k]))) ++k;
        if (k == to || setting_ahead(s, k)) to = m;
      }
      // An Authorization value keeps its scheme word; its credential may stand on a folded line.
      std::size_t w = from;
      while (w < to && letter(s[w])) ++w;
      if (w > from && auth_scheme(s.substr(from, w - from))) {
        std::size_t c = w;
        while (c < s.size() && space(s[c])) ++c;
        if (c == to && to < s.size() && break_at(s, to) && to + break_at(s, to) < s.size() &&
            space(s[to + break_at(s, to)])) {
          c = to + break_at(s, to);
          while (c < s.size() && space(s[c])) ++c;
        }
        if (c > w) to = std::max(to, unquoted_end(c));  // the credential whatever it holds
        if (c > w && c < to && contains_folded(key, "authorization")) from = c;
      }
      // Given back: the marks that close what stands around the setting, and a ',' or ';' before
      // them or before blanks and the next setting.
      int closed[3] = {0, 0, 0};
      bool closed_quote = false;
      while (to > from + 1) {
        const char c = s[to - 1];
        const char* e = c ? std::strchr(")]}", c) : nullptr;
        if (e && closed[e - ")]}"] < opened[e - ")]}"]) ++closed[e - ")]}"];
        else if (open_quote && c == open_quote && !closed_quote) closed_quote = true;
        else if (!((c == ',' || c == ';') && (closed[0] + closed[1] + closed[2] + closed_quote > 0 ||
                                              (to < s.size() && space(s[to]) && [&] {
                                                std::size_t n = to;
                                                while (n < s.size() && space(s[n])) ++n;
                                                return setting_ahead(s, n);
                                              }()))))
          break;
        --to;
      }
      if (quoted_key)  // a number or name of a repr or JSON: its container's marks stay
        while (to > from && (s[to - 1] == ',' || s[to - 1] == '}' || s[to - 1] == ')' || s[to - 1] == ']')) --to;
      while (to > from && space(s[to - 1])) --to;
    }
    const std::string_view value = s.substr(from, to - from);
    // Kept: a missing value, what a name about the secret tells (its first word, then words of
    // letters alone: "password-age=90 days"), the protocol's counters, a count of secrets.
    const std::size_t first = std::min(value.find_first_of(" \t"), value.size());
    const bool words = std::all_of(value.begin() + static_cast<std::ptrdiff_t>(first), value.end(),
                                   [](char c) { return letter(c) || space(c); });
    if (from == v && (plain_about(key, value) ||
                      (words && !missing_value(value.substr(0, first)) && plain_about(key, value.substr(0, first))) ||
                      kept_number(key, sep, s, from, to)))
      continue;
    if (from > v && plain_about(key, value)) continue;
    out.emplace_back(from, to);
    i = std::max(i, to);  // a key inside a masked value is the value's
  }
}

// A pair of a secret name and its value, as a repr or JSON writes a tuple or list of two
// (parse_qsl's results, header lists, a dict's items): "('password', 'hunter2X')",
// "[[b'api_key', b'x']]", "(\"token\", 12345)"; a list of two only as an item of a list. The name
// quoted, a ',', the value (quoted: to its closing quote; else to the closing bracket), and the
// bracket that closes the pair right after.
// An Authorization value keeps its scheme word; a name about the secret over what it tells
// (plain_about) and the command's token under "token" (an integer of the field) are kept.
void pair_spans(std::string_view s, std::vector<Span>& out) {
  const std::size_t n = s.size();
  auto blanks = [&](std::size_t k) {
    while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
    return k;
  };
  auto bytes_prefix = [&](std::size_t k) {
    return k + 1 < n && (s[k] == 'b' || s[k] == 'B') && quote(s[k + 1]) ? k + 1 : k;
  };
  std::size_t unclosed[2] = {npos, npos};  // where a value in ' and in " found no closing quote
  NextOf<2> opens(s, "([");
  for (std::size_t i = 0; (i = opens.from(i)) < n; ++i) {
    // A list of two is a pair only as an item of a list ("[['password', 'x']]"; a list of names,
    // "['password', 'user']", is kept).
    if (s[i] == '[') {
      std::size_t p = i;
      while (p > 0 && (s[p - 1] == ' ' || s[p - 1] == '\t')) --p;
      if (p == 0 || (s[p - 1] != '[' && s[p - 1] != ',')) continue;
    }
    const char close = s[i] == '(' ? ')' : ']';
    std::size_t k = bytes_prefix(blanks(i + 1));
    if (k >= n || !quote(s[k])) continue;
    const char q = s[k];
    const std::size_t ks = k + 1;
    std::size_t ke = ks;
    while (ke < n && key_char(s[ke])) ++ke;
    if (ke >= n || s[ke] != q || ke == ks) continue;
    const std::string_view key = s.substr(ks, ke - ks);
    if (!is_secret_name(key)) continue;
    k = blanks(ke + 1);
    if (k >= n || s[k] != ',') continue;
    k = bytes_prefix(blanks(k + 1));
    if (k >= n) break;
    std::size_t from = k, to = k, after = k;
    if (quote(s[k])) {
      const char vq = s[k];
      from = to = k + 1;
      // Over line breaks too ("('password', 'a\\nb')" read back from its escapes); a quote that
      // does not close before the end closes no later value either.
      if (from >= unclosed[vq == '"']) continue;
      while (to < n && s[to] != vq) to += s[to] == '\\' ? 2 : 1;
      if (to >= n) unclosed[vq == '"'] = from;
      if (to >= n || s[to] != vq) continue;
      after = to + 1;
    } else {
      while (to < n && s[to] != close && s[to] != ',' && !line_break(s[to])) ++to;
      after = to;
      while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
    }
    after = blanks(after);
    if (after >= n || s[after] != close || to == from) continue;
    const std::string_view value = s.substr(from, to - from);
    if (plain_about(key, value)) continue;
    if (!quote(s[from - 1]) && is_sequence_token(key) && std::all_of(value.begin(), value.end(), digit) &&
        value.size() <= 10 && std::stoull(std::string(value)) <= 0xFFFFFFFFull)
      continue;
    if (contains_folded(key, "authorization")) {
      std::size_t w = from;
      while (w < to && letter(s[w])) ++w;
      if (w < to && (s[w] == ' ' || s[w] == '\t') && auth_scheme(s.substr(from, w - from))) from = blanks(w);
    }
    if (from < to) out.emplace_back(from, to);
    i = after;
  }
}

// A private key block: its begin marker "-----BEGIN ... PRIVATE KEY-----" (PEM),
// "-----BEGIN PGP PRIVATE KEY BLOCK-----" (PGP) or "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"
// (SSH2), then the body up to the end marker ("-----END " or "---- END "), or to the end of the
// text when the end marker is missing.
void private_key_spans(std::string_view s, std::vector<Span>& out) {
  static constexpr std::string_view kBegin = "BEGIN ", kKey = "PRIVATE KEY";
  std::size_t pos = 0;
  while ((pos = s.find(kBegin, pos)) != npos) {
    const bool pem = pos >= 5 && s.substr(pos - 5, 5) == "-----";
    const bool ssh2 = pos >= 5 && s.substr(pos - 5, 5) == "---- ";
    std::size_t eol = pos + kBegin.size();
    while (eol < s.size() && !line_break(s[eol]) && s[eol] != '-') ++eol;
    if ((!pem && !ssh2) || s.substr(pos, eol - pos).find(kKey) == npos || s.substr(eol, 4) != "----") {
      pos = eol;
      continue;
    }
    std::size_t from = eol;
    while (from < s.size() && s[from] == '-') ++from;
    std::size_t to = s.find(pem ? "-----END " : "---- END ", from);
    if (to == npos) to = s.size();
    // The body without the line breaks around it: "-----BEGIN ... KEY-----\n***\n-----END".
    std::size_t a = from, b = to;
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    if (b > a) out.emplace_back(a, b);
    pos = to;
  }
}

// ---- Rule 2: a user information ---------------------------------------------------------------

// A host after "user:password@" as a network location names it: an IPv6 address in brackets, or a
// name of letters, digits, '.', '-', '_' holding a letter or a '.', before a port, path, query or
// fragment ("db", "10.0.0.1", "db:5432/app"); not "1" nor "50%" ("PreArm:Compass,Gyro@1").
bool network_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') return true;
  bool named = false;
  for (std::size_t e = 0; e < host.size() && !std::strchr(":/?#", host[e]); ++e) {
    if (letter(host[e]) || host[e] == '.') named = true;
    else if (!digit(host[e]) && host[e] != '-' && host[e] != '_') return false;
  }
  return named;
}

// A host that is a place though no plain name: empty, a port, path or query at once, encoded,
// a template, bracketed or quoted, non-ASCII ("bob:pw@/db", "bob:pw@%2Frun").
bool place_start(std::string_view host) {
  return host.empty() || static_cast<unsigned char>(host[0]) >= 0x80 ||
         std::string_view(":/?#%$([{<'\"*~,+=!").find(host[0]) != npos;
}

// A host with a port or a path after it ("db/app", "db:5432").
bool complete_host(std::string_view host) {
  const std::size_t e = host.find_first_of(":/");
  if (e == npos || e == 0 || !network_host(host.substr(0, e))) return false;
  std::size_t d = e + 1;
  while (host[e] == ':' && d < host.size() && digit(host[d])) ++d;
  return host[e] == '/' || (d > e + 1 && (d == host.size() || host[d] == '/'));
}

// A first word of a password that is rather a port, a number, a time or a host's path
// ("port:5432", "db:5432/app", "at:12:30", "id:2024-05-01T10:00Z"): it begins with a digit, ends
// with a letter or digit and holds no mark but . : / - +, a time's T between digits, its Z last.
bool plain_number(std::string_view w) {
  if (w.empty() || !digit(w[0]) || !(letter(w.back()) || digit(w.back()))) return false;
  const std::size_t path = std::min(w.find('/'), w.size());
  for (std::size_t i = 0; i < path; ++i)
    if (!digit(w[i]) && !std::strchr(".:-+", w[i]) &&
        !(w[i] == 'T' && digit(w[i - 1]) && i + 1 < path && digit(w[i + 1])) &&
        !(w[i] == 'Z' && digit(w[i - 1]) && i + 1 == path))
      return false;
  return std::all_of(w.begin() + static_cast<std::ptrdiff_t>(path), w.end(),
                     [](char c) { return letter(c) || digit(c) || std::strchr("./-_", c); });
}

// The first user of the word [b, to): a user name (holding a letter) at its start or after any
// mark, then ':'. A URL's own user when a scheme opens it; `port` when digits after its ':' end
// the word or come before a closing mark, or before '/', '?', '#' when no '@' follows in the run
// (or the host is a name and the '@' stands in its path or query: "h.org:443/u?mail=a@b"); a
// URL without a user's ':' has colon npos. Passed over: an IPv6 group ("fe80::"), "mailto".
struct User {
  std::size_t name = npos, colon = npos;
  bool url = false, port = false;
};
User first_user(std::string_view s, std::size_t b, std::size_t to) {
  constexpr CharSet kClosing("'\",;)]}>");
  for (std::size_t u = b; u < to;) {
    if (!kUser(s[u]) || (u > b && kUser(s[u - 1]))) {
      ++u;
      continue;
    }
    std::size_t c = u;
    while (c < to && kUser(s[c])) ++c;
    const std::string_view name = s.substr(u, c - u);
    if (c >= to || s[c] != ':') {
      u = c;
      continue;
    }
    if (s.substr(c + 1, 2) == "//") {
      if (!letter(s[u])) {
        u = c + 3;
        continue;
      }
      std::size_t n = c + 3, d;
      while (n < to && kUser(s[n])) ++n;
      if (n >= to || s[n] != ':') return {c + 3, npos, true, false};
      for (d = n + 1; d < to && digit(s[d]);) ++d;
      const bool at_next = to < s.size() && s[to] == '@';
      const bool word_end = d + 1 == to && !at_next;
      const bool closes = quote(s[d]) ? u > 0 && s[u - 1] == s[d] &&
                                            (word_end || (d + 2 < to && kClosing(s[d + 1]) && quote(s[d + 2])))
                                      : (kClosing(s[d]) || s[d] == ':' || s[d] == '.' || s[d] == '|') && word_end;
      const std::string_view host = s.substr(c + 3, n - c - 3), rest = s.substr(d, to - d);
      const bool path = std::strchr("/?#", s[d]) &&
                        (!at_next || ((host.find('.') != npos || lower_equals(host, "localhost")) &&
                                      (s[to - 1] == '/' || (rest.find('?') != npos && rest.find('=', rest.find('?')) != npos))));
      return {c + 3, n, true, d > n + 1 && (d < to ? closes || path : !at_next)};
    }
    const bool ipv6_group = c + 1 < to && s[c + 1] == ':' && std::all_of(name.begin(), name.end(), [](char h) {
                              return digit(h) || (lower(h) && h <= 'f') || (upper(h) && h <= 'F');
                            });
    if (ipv6_group || !std::any_of(name.begin(), name.end(), letter) || lower_equals(name, "mailto")) {
      u = c + 1;
      continue;
    }
    return {u, c, false, false};
  }
  return {};
}

// In a run without blanks, from the run's first user's ':' to the run's last '@' before a host,
// whatever lies between; a URL's user alone from the scheme's ':'. In prose a password may hold
// blanks: when the run's part before its '@' has a user or reads as a password's piece (a digit or
// a mark in it), the password reaches back over at most four words of its line, to the farthest
// user, not across a URL with no password nor a user whose value opens with a number (a port, a
// time: "db:5432 as bob9@db" keeps its text). A URL's password that reaches no '@' in its run runs
// to the next run of its line holding one; an empty one, or one with no host after its '@', to
// the line's last '@'.
void userinfo_spans(std::string_view s, std::vector<Span>& out) {
  constexpr CharSet kHostEnd("'\"()[]{}<>,;\\");
  constexpr std::size_t kBack = 4;
  std::size_t prev_b[kBack], prev_e[kBack], prevs = 0, url_open = npos;
  bool url_line = false;  // url_open reaches the line's last '@'
  std::optional<User> prev_u[kBack];  // each word's first user, read once
  const auto user_of = [&](std::size_t k) -> const User& {
    if (!prev_u[k]) prev_u[k] = first_user(s, prev_b[k], prev_e[k]);
    return *prev_u[k];
  };
  const auto stops_run = [&](std::size_t k) { return blank(s[k]) || line_break(s[k]) || break_at(s, k) > 1; };
  for (std::size_t e = 0, b = 0; b < s.size(); b = e) {
    bool new_line = false;
    for (; b < s.size() && stops_run(b); b += std::max<std::size_t>(1, break_at(s, b)))
      new_line = new_line || !space(s[b]);
    if (new_line) prevs = 0, url_open = npos, url_line = false;
    std::size_t at = npos;
    bool scheme = false;
    for (e = b; e < s.size() && !stops_run(e); ++e) {
      if (s[e] == '@') at = e;
      scheme = scheme || (s[e] == ':' && s.substr(e, 3) == "://");
    }
    std::size_t he = at == npos ? e : at + 1;
    while (he < e && (he == at + 1 || !kHostEnd(s[he]))) ++he;
    const std::string_view host = at == npos ? std::string_view() : s.substr(at + 1, he - at - 1);
    const bool no_host = at != npos && !network_host(host) && !place_start(host);
    if (at != npos && url_open != npos) out.emplace_back(url_open + 1, at);
    if (!url_line && (at != npos || scheme)) url_open = npos;
    if (scheme && url_open == npos) {
      const User w = first_user(s, b, at == npos ? e : at);
      if (w.url && !w.port && w.colon != npos) {
        // No '@' yet: to the next run holding one. An empty password or no host after its '@':
        // to the line's last '@'.
        url_line = at != npos && (no_host || s[w.colon + 1] == '@');
        if (at == npos || url_line) url_open = w.colon;
      }
    }
    const auto remember = [&] {
      if (prevs == kBack) {
        std::copy(prev_b + 1, prev_b + kBack, prev_b), std::copy(prev_e + 1, prev_e + kBack, prev_e);
        std::copy(prev_u + 1, prev_u + kBack, prev_u), --prevs;
      }
      prev_b[prevs] = b, prev_e[prevs] = e, prev_u[prevs].reset(), ++prevs;
    };
    if (at == npos || b == e) {
      if (b < e) remember();
      continue;
    }
    if (!network_host(host) && s.substr(b, at - b).find("://") == npos && !place_start(host)) {
      remember();
      continue;
    }
    User u = first_user(s, b, at);
    if (u.url && !u.port && u.colon == npos) {  // a URL's user alone, from the scheme's ':'
      const std::string_view auth = s.substr(u.name, at - u.name);
      bool closed = auth.empty() || auth.find_first_of("/?#") != npos;
      for (std::size_t k = 0; k + 1 < auth.size() && !closed; ++k)
        closed = quote(auth[k]) && (kSeparator(auth[k + 1]) || quote(auth[k + 1]));
      u.colon = closed ? npos : u.name - 3;
    } else if (u.port) {
      u = first_user(s, u.colon + 1, at);
      if (u.url) u = {};
    }
    std::size_t from = u.colon;
    const std::string_view before = s.substr(b, at - b);
    // A piece of a password: a user, opening marks alone, a digit or a mark after them; or the
    // word before it a user information not closed ("p@ss word@db"), or digits before a host with
    // a port or path (digits after a URL's user are then a password's too: "bob:12 34 ab@db/app").
    // A word of letters alone reaches back only to a user's start without an '@' ("bob:pa ss@db").
    const bool numbers = complete_host(host);
    const std::size_t lead = std::min(before.find_first_not_of("'\"([{<"), before.size());
    const std::string_view last = prevs > 0 ? s.substr(prev_b[prevs - 1], prev_e[prevs - 1] - prev_b[prevs - 1]) : "";
    const bool piece = from != npos || (!before.empty() && lead == before.size()) ||
                       std::any_of(before.begin() + static_cast<std::ptrdiff_t>(lead), before.end(), [](char c) { return !letter(c); }) ||
                       (last.find('@') != npos && !std::strchr("'\",;)]}>", last.back()) &&
                        user_of(prevs - 1).colon != npos) ||
                       (numbers && !last.empty() && std::all_of(last.begin(), last.end(), digit));
    const bool masked_run = from != npos && s.substr(from + 1, at - from - 1) == kRedacted;  // read once
    for (std::size_t k = prevs; !u.url && !masked_run && k-- > 0;) {
      const std::string_view word = s.substr(prev_b[k], prev_e[k] - prev_b[k]);
      const User& w = user_of(k);
      if (w.colon == npos) {
        if (w.url) break;
        continue;
      }
      std::size_t we = w.colon + 1;
      while (we < prev_e[k] && s[we] != '@') ++we;
      if (we == prev_e[k] && we == w.colon + 1) continue;  // a label ("Warning:") is crossed, not taken
      // Digits after a URL's user, before a host with a port or path: a password's, pieces or not;
      // a number before an '@' in its word is a password's ("bob:114@440 YX:3@h2/db").
      if ((w.port && !numbers) ||
          (!w.port && we == prev_e[k] && plain_number(s.substr(w.colon + 1, we - w.colon - 1))) ||
          (!piece && !(w.port && numbers) && (w.url || word.find('@') != npos)))
        break;
      from = w.colon;
    }
    if (from != npos) out.emplace_back(from + 1, at);
    remember();
  }
}

// A whole text, or a quoted string, that is "user:password@host": from the user's ':' to the
// last '@' before a network host that ends it, whatever lies between, blanks too ("bob:***@db"
// from "bob:pa ss word@db", "connect('bob:***@db')"); not a label ("Error: ...", a blank after
// the ':'), a URL ("//" after it), nor a password whose first word is a number (a port, a time:
// "port:5432 ops@db" keeps its text).
void whole_userinfo(std::string_view s, std::size_t b, std::size_t e, std::vector<Span>& out) {
  std::size_t u = b + (s.substr(b, 2) == "//" ? 2 : 0), c = u;
  while (c < e && kUser(s[c])) ++c;
  std::size_t at = s.substr(b, e - b).rfind('@');
  at = at == npos ? npos : b + at;
  if (c == u || !letter(s[u]) || c >= e || s[c] != ':' || s.substr(c + 1, 2) == "//" || at == npos || at <= c ||
      s[c + 1] == ':' || blank(s[c + 1]) || lower_equals(s.substr(u, c - u), "mailto"))
    return;
  std::size_t w = c + 1, we;
  for (we = w; we < at && !blank(s[we]);) ++we;
  const std::string_view host = s.substr(at + 1, e - at - 1);
  if (plain_number(s.substr(w, we - w)) || !network_host(host) ||
      std::any_of(host.begin(), host.end(), [](char h) { return blank(h) || quote(h); }))
    return;
  for (std::size_t k = b; k < e; ++k)
    if (line_break(s[k]) || break_at(s, k)) return;
  // A line of pairs ("mode:AUTO target:wp3@home"): a later word with a user of its own leaves it
  // to the reading of runs, as the same line inside a longer text is read.
  for (std::size_t k = we; k < at; ++k)
    if (blank(s[k]) && !blank(s[k + 1])) {
      std::size_t ke = k + 1;
      while (ke < at && !blank(s[ke])) ++ke;
      if (const User w = first_user(s, k + 1, ke); w.colon != npos && !w.url) return;
    }
  out.emplace_back(c + 1, at);
}

void string_userinfo_spans(std::string_view s, std::vector<Span>& out) {
  whole_userinfo(s, 0, s.size(), out);
  // A quoted string: from a quote after no word character to the first quote of its kind after
  // an '@' (an escaped quote passed over), or one before a blank, a mark or the end.
  NextOf<2> quotes(s, "'\"");
  bool unclosed[2] = {false, false};  // a quote that found no close before the end: none later will
  for (std::size_t i = 0; (i = quotes.from(i)) < s.size(); ++i) {
    const char q = s[i];
    if ((i > 0 && key_char(s[i - 1])) || unclosed[q == '"']) continue;
    bool at = false;
    std::size_t k = i + 1;
    for (; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
        continue;
      }
      at = at || s[k] == '@';
      if (s[k] == q && (at || k + 1 == s.size() || !key_char(s[k + 1]))) break;
      if (line_break(s[k])) break;
    }
    unclosed[q == '"'] = k >= s.size();
    if (k >= s.size() || s[k] != q) {
      if (k < s.size()) i = k;
      continue;
    }
    if (at) whole_userinfo(s, i + 1, k, out);
    i = k;
  }
}

// Every secret found in `s`, added to `spans`.
void secret_spans(std::string_view s, std::vector<Span>& spans) {
  userinfo_spans(s, spans);
  string_userinfo_spans(s, spans);
  setting_spans(s, spans);
  pair_spans(s, spans);
  private_key_spans(s, spans);
}

// Every span in `s` replaced by kRedacted (overlapping spans as one); nullopt when nothing changes.
std::optional<std::string> replace_spans(std::string_view s, std::vector<Span>& spans) {
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end());
  std::string out;
  bool changed = false;
  std::size_t done = 0;
  for (std::size_t k = 0; k < spans.size();) {
    std::size_t from = spans[k].first, to = spans[k].second;
    for (++k; k < spans.size() && spans[k].first < to; ++k) to = std::max(to, spans[k].second);
    if (to <= from || s.substr(from, to - from) == kRedacted) continue;
    if (!changed) out.reserve(s.size());
    changed = true;
    out.append(s, done, from - done);
    out += kRedacted;
    done = to;
  }
  if (!changed) return std::nullopt;
  out.append(s, done, npos);
  return out;
}

// One pass: every secret found in `s` replaced by kRedacted; nullopt when nothing changes.
std::optional<std::string> mask_once(std::string_view s) {
  std::vector<Span> spans;
  secret_spans(s, spans);
  return replace_spans(s, spans);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t c);  // below

// `s` with the escapes a repr writes read as the characters they stand for ("\\", "\n", "\r",
// "\t", "\xNN", "\uNNNN", "\UNNNNNNNN"); an escaped quote stays as it is, as a quoted value
// reads it (libpq's "password='it\'s pw'" is one value); at[k] is where the escape that
// gave out[k] begins in `s`, at[out.size()] == s.size().
std::string read_escapes(std::string_view s, std::vector<std::size_t>& at) {
  std::string out;
  out.reserve(s.size());
  at.clear();
  at.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    std::size_t before = out.size();
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits) {
        std::uint32_t c = 0;
        bool ok = i + 2 + digits <= s.size();
        for (std::size_t k = 0; ok && k < digits; ++k) {
          const int h = hex_value(s[i + 2 + k]);
          ok = h >= 0;
          c = c * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        if (ok && c <= 0x10FFFF) {
          append_utf8(out, c);
          i += 2 + digits;
        }
      } else if (e == 'n' || e == 'r' || e == 't' || e == '\\') {
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        i += 2;
      }
    }
    if (i == from) out += s[i++];
    for (; before < out.size(); ++before) at.push_back(from);
  }
  at.push_back(s.size());
  return out;
}

// One pass over a text that holds escapes: the secrets of the text with its escapes read,
// replaced where their escapes stand; nullopt when nothing changes. (Read as it stands, an escape
// would be taken for a value: "password:\\n  hunter2" would lose "\\n" and keep the password.)
std::optional<std::string> mask_escaped_once(std::string_view s) {
  std::vector<std::size_t> at;
  const std::string read = read_escapes(s, at);
  std::vector<Span> inner, spans;
  secret_spans(read, inner);
  for (Span sp : inner) {
    // A value that runs to its line's end ends before the quote that closes the repr's text and
    // the marks that close its containers ("('password:\\n  ***',)"): a quote written as itself,
    // not as an escape, followed by nothing but those marks and blanks.
    for (std::size_t k = sp.second; k > sp.first; --k) {
      const char c = read[k - 1];
      if (quote(c) && s[at[k - 1]] != '\\') {
        sp.second = k - 1;
        break;
      }
      if (c != ',' && c != ')' && c != ']' && c != '}' && c != ' ') break;
    }
    spans.emplace_back(at[sp.first], at[sp.second]);
  }
  return replace_spans(s, spans);
}

}  // namespace

std::optional<std::string> masked_repr_secrets(std::string_view text) {
  if (text.find('\\') == npos) return masked_secrets(text);
  std::optional<std::string> result;
  for (int round = 0; round < 16; ++round) {
    std::optional<std::string> next = mask_escaped_once(result ? std::string_view(*result) : text);
    if (!next) break;
    result = std::move(next);
  }
  return result;
}

std::string masked_repr(std::string_view text) {
  if (std::optional<std::string> m = masked_repr_secrets(text)) return std::move(*m);
  return std::string(text);
}

std::optional<std::string> masked_secrets(std::string_view text) {
  // Only '=', ':', '@', a pair's ',' or a private key's marker can begin a secret: most texts are left at once.
  if (text.find_first_of("=:@,") == npos && text.find("PRIVATE KEY") == npos) return std::nullopt;
  // A masked part can join what had been kept apart into one secret: mask until nothing changes
  // (two passes for what programs write; at most 16, so a text made to feed the rules into each
  // other still costs linear time).
  std::optional<std::string> result;
  for (int round = 0; round < 16; ++round) {
    std::optional<std::string> next = mask_once(result ? std::string_view(*result) : text);
    if (!next) break;
    result = std::move(next);
  }
  return result;
}

namespace {

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_unit(std::string& out, std::uint32_t u, int width, bool little) {
  for (int k = 0; k < width; ++k) {
    const int shift = 8 * (little ? k : width - 1 - k);
    out += static_cast<char>((u >> shift) & 0xFF);
  }
}

// How the bytes hold wide text: the width of a unit (2 or 4, 0 for none), its byte order, and where
// the units begin (past a byte order mark). Without a mark: UTF-32 when every whole unit is a code
// point and at least half are below U+0100; UTF-16 when at least half of the units have a zero
// high byte in one order and more than in the other (text above U+00FF, lone surrogates and a
// last byte cut off included).
struct Wide {
  int width = 0;
  bool little = true;
  std::size_t from = 0;
};

Wide wide_form(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  if (n >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return {4, true, 4};
  if (n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return {4, false, 4};
  if (at(0) == 0xFF && at(1) == 0xFE) return {2, true, 2};
  if (at(0) == 0xFE && at(1) == 0xFF) return {2, false, 2};
  if (n >= 8) {
    const std::size_t units = n / 4;
    std::size_t le_ok = 0, be_ok = 0, le_low = 0, be_low = 0;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      const std::uint32_t le = at(i) | at(i + 1) << 8 | at(i + 2) << 16 | static_cast<std::uint32_t>(at(i + 3)) << 24;
      const std::uint32_t be = static_cast<std::uint32_t>(at(i)) << 24 | at(i + 1) << 16 | at(i + 2) << 8 | at(i + 3);
      le_ok += le <= 0x10FFFF;
      be_ok += be <= 0x10FFFF;
      le_low += le < 0x100;
      be_low += be < 0x100;
    }
    if (le_ok == units && 2 * le_low >= units && le_low >= be_low) return {4, true, 0};
    if (be_ok == units && 2 * be_low >= units) return {4, false, 0};
  }
  const std::size_t units = n / 2;
  std::size_t le = 0, be = 0;
  for (std::size_t i = 0; i + 2 <= n; i += 2) {
    le += at(i + 1) == 0;
    be += at(i) == 0;
  }
  if (le != be && 2 * std::max(le, be) >= units) return {2, le > be, 0};
  return {};
}

// Whole units of one width and order read as text (a surrogate pair as its code point, a lone
// surrogate in its three-byte form, so that it comes back as it was), masked, and written back
// in the same form; nullopt when nothing is masked or a unit is no code point.
std::optional<std::string> masked_units(std::string_view b, int width, bool little) {
  const auto w = static_cast<std::size_t>(width);
  auto unit = [&](std::size_t i) {
    std::uint32_t u = 0;
    for (std::size_t k = 0; k < w; ++k) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + k])) << (8 * (little ? k : w - 1 - k));
    return u;
  };
  std::string text;
  text.reserve(b.size());
  for (std::size_t i = 0; i + w <= b.size(); i += w) {
    std::uint32_t u = unit(i);
    if (u > 0x10FFFF) return std::nullopt;
    if (w == 2 && u >= 0xD800 && u < 0xDC00 && i + 4 <= b.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    append_utf8(text, u);
  }
  std::optional<std::string> masked = masked_secrets(text);
  if (!masked) return std::nullopt;
  std::string out;
  const std::string& m = *masked;
  for (std::size_t i = 0; i < m.size();) {  // the masking changes only ASCII spans
    const auto c = static_cast<unsigned char>(m[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < n && i + k < m.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(m[i + k]) & 0x3F);
    i += n;
    if (w == 2 && cp >= 0x10000) {
      append_unit(out, 0xD800 + ((cp - 0x10000) >> 10), 2, little);
      append_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 2, little);
    } else {
      append_unit(out, cp, width, little);
    }
  }
  return out;
}

// The bytes read whole as wide text (a byte order mark, or zero bytes that show the width); a
// last unit cut short read with zero bytes in place of the missing ones, which stay off when that
// unit comes back unchanged.
std::optional<std::string> masked_wide_whole(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const Wide w = wide_form(bytes);
  if (w.width == 0) return std::nullopt;
  const auto width = static_cast<std::size_t>(w.width);
  std::string b(bytes);
  const std::size_t pad = (width - (bytes.size() - w.from) % width) % width;
  b.append(pad, '\0');
  std::optional<std::string> m = masked_units(std::string_view(b).substr(w.from), w.width, w.little);
  if (!m) return std::nullopt;
  m->insert(0, bytes.substr(0, w.from));
  if (pad && m->size() >= width && m->compare(m->size() - width, width, b, b.size() - width, width) == 0) m->resize(m->size() - pad);
  return m;
}

// Runs of at least four UTF-16 units below U+0100 anywhere in the bytes (at an odd offset, among
// other bytes): every other byte zero, little endian (c, 0) or big endian (0, c); each masked as
// text in its own order.
std::optional<std::string> masked_wide_runs(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  std::string out;
  std::size_t done = 0, i = 0;
  while (i + 1 < b.size()) {
    const bool little = u(i) != 0 && u(i + 1) == 0;
    if (!little && !(u(i) == 0 && u(i + 1) != 0)) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e + 1 < b.size() && (little ? u(e) != 0 && u(e + 1) == 0 : u(e) == 0 && u(e + 1) != 0)) e += 2;
    if (e - i < 8) {
      ++i;
      continue;
    }
    if (std::optional<std::string> m = masked_units(b.substr(i, e - i), 2, little)) {
      out.append(b, done, i - done);
      out += *m;
      done = e;
    }
    i = e;
  }
  if (done == 0) return std::nullopt;
  out.append(b, done, std::string_view::npos);
  return out;
}

}  // namespace

std::optional<std::string> masked_utf16(std::string_view bytes) {
  // Read whole first; what that reading leaves (text at an odd offset, among more other bytes)
  // by its runs.
  if (std::optional<std::string> whole = masked_wide_whole(bytes)) return whole;
  return masked_wide_runs(bytes);
}

std::optional<std::string> masked_bytes(std::string_view bytes) {
  // Wide text masked in its own width, then the text rules over the bytes as they are (bytes that
  // only look wide keep what the text rules find).
  std::optional<std::string> masked = masked_utf16(bytes);
  if (std::optional<std::string> again = masked_secrets(masked ? std::string_view(*masked) : bytes)) masked = std::move(again);
  return masked;
}

std::string masked_bytearray_repr(std::string_view bytes) {
  // A frame: its payload alone (so that wide text is read from its first byte), then the whole.
  std::size_t from = 0, to = bytes.size();
  if (bytes.size() >= 8) {
    const auto magic = static_cast<unsigned char>(bytes[0]);
    const std::size_t header = magic == 0xFE ? 6 : magic == 0xFD ? 10 : 0;
    const std::size_t length = static_cast<unsigned char>(bytes[1]);
    if (header != 0 && header + length + 2 <= bytes.size()) {
      from = header;
      to = header + length;
    }
  }
  std::string b(bytes);
  if (std::optional<std::string> m = masked_bytes(bytes.substr(from, to - from)))
    b = std::string(bytes.substr(0, from)) + *m + std::string(bytes.substr(to));
  if (from != 0) {
    // The header and the payload as one text, the checksum's bytes apart (a number that ends the
    // payload never runs into them, and they stay).
    const std::size_t body = b.size() - (bytes.size() - to);
    if (std::optional<std::string> m = masked_secrets(std::string_view(b).substr(0, body)))
      b = std::move(*m) + b.substr(body);
  }
  // Not masked again as text: the escapes ("\\n") would read as values.
  return repr_bytearray(b);
}

std::string masked_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::optional<std::string> masked = masked_bytes(bytes);
  std::string_view b = masked ? std::string_view(*masked) : bytes;
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string redact_password(std::string text, std::string_view password) {
  if (std::optional<std::string> m = masked_secrets(text)) text = std::move(*m);
  if (password.empty()) return text;
  const bool word_front = word_char(password.front()), word_back = word_char(password.back());
  std::string out;
  std::size_t done = 0, pos = 0;
  while ((pos = text.find(password, pos)) != std::string::npos) {
    std::size_t end = pos + password.size();
    bool whole = !(word_front && pos > 0 && word_char(text[pos - 1])) &&
                 !(word_back && end < text.size() && word_char(text[end]));
    if (!whole) {
      ++pos;
      continue;
    }
    out.append(text, done, pos - done);
    out += kRedacted;
    pos = done = end;
  }
  if (done == 0) return text;
  out.append(text, done, std::string::npos);
  return out;
}

std::string masked(std::string_view text) {
  if (std::optional<std::string> m = masked_secrets(text)) return std::move(*m);
  return std::string(text);
}

namespace {

// The UTF-8 length of U+2028, U+2029, a direction mark or embedding (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069, U+061C) at text[i]; 0 for none.
std::size_t turning_mark(std::string_view text, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (i + 1 < text.size() && at(0) == 0xD8 && at(1) == 0x9C) return 2;
  if (i + 2 >= text.size() || at(0) != 0xE2) return 0;
  if (at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F || at(2) == 0xA8 || at(2) == 0xA9 || (at(2) >= 0xAA && at(2) <= 0xAE)))
    return 3;
  if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;
  return 0;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080..U+009F) in UTF-8.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      ++i;
    } else if (const std::size_t n = turning_mark(text, i)) {
      // The line and paragraph separators (a reader may split a line there) and the marks that
      // set or turn the direction of what follows on a terminal.
      const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
      const unsigned cp = n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F) : ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", cp);
      out += hex;
      i += n - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string masked_escaped(std::string_view text) {
  if (std::optional<std::string> m = masked_secrets(text)) return escape_controls(*m);
  return escape_controls(text);
}

}  // namespace tarvik::secrets
