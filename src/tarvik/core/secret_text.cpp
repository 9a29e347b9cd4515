#include "tarvik/core/secret_text.hpp"

#include <algorithm>
#include <cstdio>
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

bool word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool key_char(char c) { return word_char(c) || c == '-'; }

// The next place of any of a few characters at or after a position that only grows: one memchr
// per character over the text in all, so a scan for marks that are rare skips what lies between.
template <std::size_t N>
class NextOf {
 public:
  NextOf(std::string_view s, const char (&marks)[N + 1]) : s_(s) {
    for (std::size_t k = 0; k < N; ++k) {
      marks_[k] = marks[k];
      next_[k] = 0;
      found_[k] = false;
    }
  }

  // The first place >= i of one of the marks, or the text's size.
  std::size_t from(std::size_t i) {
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

// A set of characters as a table: one look per character in the scans that run over every one.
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
constexpr CharSet kTokenEnd(" \t\n\r\f\v'\"<>,;()[]{}");

bool blank(char c) { return kBlank(c); }

bool quote(char c) { return c == '\'' || c == '"'; }

// What ends a connection string without a scheme ("bob:pw@db:5432") inside free text: a blank, a
// quote, ( ) , ; < > [ ] { }.
bool token_end(char c) { return kTokenEnd(c); }

bool lower_equals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


bool line_break(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 && c != '\t';
}

// The length of a line break at `i`, of any kind a text from outside may hold: "\r\n" 2; '\n',
// '\r', a vertical tab, a form feed and every other control but the tab and NUL 1; U+0085 in UTF-8 2;
// U+2028 and U+2029 in UTF-8 3; 0 for none.
std::size_t break_at(std::string_view s, std::size_t i) {
  const auto u = static_cast<unsigned char>(s[i]);
  if (u == '\r' && i + 1 < s.size() && s[i + 1] == '\n') return 2;
  if (u < 0x20) return u == '\t' || u == 0 ? 0 : 1;
  if (u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (u == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// Whether a line break of U+0085, U+2028 or U+2029 in UTF-8 ends right before `k` (its bytes read
// as word characters otherwise).
bool break_before(std::string_view s, std::size_t k) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (k >= 2 && at(k - 2) == 0xC2 && at(k - 1) == 0x85) return true;
  return k >= 3 && at(k - 3) == 0xE2 && at(k - 2) == 0x80 && (at(k - 1) == 0xA8 || at(k - 1) == 0xA9);
}

// What follows a port number: "host:8080/x" is a host and port, never a user and password.
bool port_end(char c) { return c == '/' || c == '?' || c == '#' || blank(c); }

// A name that reads as a host ("api.example.com", "localhost") rather than a user.
bool host_like(std::string_view name) { return name.find('.') != npos || lower_equals(name, "localhost"); }

bool network_host(std::string_view host);

// A host that ends a connection string: a name with a port or a path after it ("db/app",
// "db:5432").
bool complete_host(std::string_view host) {
  const std::size_t e = host.find_first_of(":/");
  if (e == npos || e == 0 || !network_host(host.substr(0, e))) return false;
  if (host[e] == '/') return true;
  std::size_t d = e + 1;
  while (d < host.size() && digit(host[d])) ++d;
  return d > e + 1 && (d == host.size() || host[d] == '/');
}

bool label_word(std::string_view w) {
  if (w.size() < 2 || w.size() > 8) return false;
  switch (folded(w[0])) {  // by the first letter, so that most words are left at one look
    case 'w': return lower_equals(w, "warning") || lower_equals(w, "warn");
    case 'i': return lower_equals(w, "info");
    case 'd': return lower_equals(w, "debug");
    case 'e': return lower_equals(w, "error") || lower_equals(w, "email") || lower_equals(w, "e-mail");
    case 'c': return lower_equals(w, "critical") || lower_equals(w, "contact") || lower_equals(w, "cc");
    case 'm': return lower_equals(w, "mail");
    case 'f': return lower_equals(w, "from");
    case 't': return lower_equals(w, "to");
    case 'b': return lower_equals(w, "bcc");
    case 'r': return lower_equals(w, "reply-to") || lower_equals(w, "root");
    default: return false;
  }
}

// A domain name: labels of letters, digits and '-' joined by single dots, its last of two letters or
// more.
bool domain_name(std::string_view host) {
  std::size_t dot = host.rfind('.');
  if (dot == npos || dot == 0 || host.size() - dot < 3) return false;
  for (std::size_t i = dot + 1; i < host.size(); ++i)
    if (!letter(host[i])) return false;
  for (std::size_t i = 0; i < dot; ++i) {
    char c = host[i];
    if (!letter(c) && !digit(c) && c != '-' && !(c == '.' && host[i + 1] != '.')) return false;
  }
  return true;
}

// Label words before an e-mail address ("Contact:admin@example.com", "WARNING:root:bob@x.org"):
// known labels, a local part of letters, '.', '_', '-' or '+' (no digits: "Contact:hunter2@db.org"
// is a password), and a host that is a domain name without port or path.
bool label_before_address(std::string_view info, std::string_view host) {
  const std::size_t last = info.rfind(':');
  if (last == npos || last + 1 == info.size()) return false;
  for (char c : info.substr(last + 1))
    if (!letter(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
  for (std::size_t b = 0; b <= last;) {
    const std::size_t e = info.find(':', b);
    if (!label_word(info.substr(b, e - b))) return false;
    b = e + 1;
  }
  return domain_name(host);
}

// The marks that end a value in a structure around it.
constexpr CharSet kSeparator(",;)]}");

// A user name before "user:password@host" (a leading "//" of a network location allowed): letters,
// digits, '.', '_', '-', '~', '%', '+', holding a letter; not a label word nor "mailto".
bool user_name(std::string_view u) {
  if (u.substr(0, 2) == "//") u.remove_prefix(2);
  bool has_letter = false;
  for (char c : u) {
    if (letter(c)) has_letter = true;
    else if (!digit(c) && c != '.' && c != '_' && c != '-' && c != '~' && c != '%' && c != '+') return false;
  }
  return has_letter && !label_word(u) && !lower_equals(u, "mailto");
}

bool password_piece(std::string_view w);

// A host after "user:password@" as a network location names it: an IPv6 address in brackets, or a
// name of letters, digits, '.', '-', '_' that holds a letter or a '.', before a port, path, query
// or fragment ("db", "10.0.0.1", "db:5432/app"); not "1" nor "50%" ("PreArm:Compass,Gyro@1").
bool network_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') return true;
  std::size_t e = 0;
  bool named = false;
  for (; e < host.size() && host[e] != ':' && host[e] != '/' && host[e] != '?' && host[e] != '#'; ++e) {
    const char c = host[e];
    if (letter(c) || c == '.') named = true;
    else if (!digit(c) && c != '-' && c != '_') return false;
  }
  return named;
}

// A host that is a place though not a plain name: empty or a port, path, query or fragment at
// once, percent-encoded, a template, bracketed or quoted, or non-ASCII.
bool place_start(std::string_view host) {
  if (host.empty()) return true;
  const auto c = static_cast<unsigned char>(host[0]);
  return c >= 0x80 || std::string_view(":/?#%$([{<'\"*~,+=!").find(static_cast<char>(c)) != std::string_view::npos;
}

// Hexadecimal digits alone ("fe80" of "fe80::1"): a group of an IPv6 address, no user.
bool ipv6_group(std::string_view u) {
  if (u.substr(0, 2) == "//") u.remove_prefix(2);
  return std::all_of(u.begin(), u.end(),
                     [](char c) { return digit(c) || (lower(c) && c <= 'f') || (upper(c) && c <= 'F'); });
}

// Where "user:password@host" begins when the run of the '@' at `at` (from `ts`) holds no ':': its
// password holds one of `( ) , ; < > [ ] { }` ("bob:hu(nt)er2X@db", "bob:a;b,c@db/app") or blanks
// ("bob:hun ter2X@db"). Back from `ts` over those characters to the word's start, then over at most
// four blanks between words, to a word "user:pw" (user_name; a password that does not begin with
// ':', a blank or, across a blank, with digits alone: a time, an IPv6 address, a host and port, a
// label and prose keep their text), before a network host (network_host: "PreArm:Compass,Gyro@1"
// keeps its text); across a blank, not before an e-mail address of letters ("Note:please contact
// ops@example.com"), and only when the word that holds the '@' reads as a piece of a password
// (password_piece, or one of those characters in it: "bob:hun ter2X@db", not "mode:auto from
// pilot@base"). A password may begin with ':' after a user that is no group of an IPv6 address
// ("bob::Qx7(cd@db", not "[fe80::1]:22,bob@h"). npos when there is none. Never before `floor`.
bool time_word(std::string_view w);

// A word of prose that introduces an address or joins words ("contact", "from", "to", "at",
// "for", "and"): before "user:pw@host" it ends what reads back as one password.
bool prose_lead(std::string_view w) {
  if (label_word(w)) return true;
  for (std::string_view k : {"at"sv, "as"sv, "by"sv, "for"sv, "via"sv, "with"sv, "and"sv, "or"sv})
    if (lower_equals(w, k)) return true;
  return false;
}

// Digits with '.' or ':' (a number, a time, an address).
bool number_like(std::string_view w) {
  bool digits = false;
  for (char c : w) {
    if (digit(c)) digits = true;
    else if (c != '.' && c != ':') return false;
  }
  return digits;
}

// A time of day, bare or after an ISO-8601 date ("10:30", "T10:00:01", "2024-05-01T10:00:01Z",
// "10:00:01.5+02:00"), a ',', ';', '.' or ')' after it allowed.
bool time_word(std::string_view w) {
  std::size_t k = 0;
  while (k < w.size() && (digit(w[k]) || w[k] == '-' || w[k] == '/')) ++k;
  if (k < w.size() && (w[k] == 'T' || w[k] == 't')) ++k;  // after a date
  else k = 0;
  std::size_t d = k;
  while (d < w.size() && digit(w[d])) ++d;
  if (d == k || d - k > 2 || d + 3 > w.size() || w[d] != ':' || !digit(w[d + 1]) || !digit(w[d + 2])) return false;
  k = d + 3;
  while (k < w.size() && (digit(w[k]) || w[k] == ':' || w[k] == '.' || w[k] == ',')) ++k;
  if (k < w.size() && (w[k] == 'Z' || w[k] == 'z')) {
    ++k;
  } else if (k < w.size() && (w[k] == '+' || w[k] == '-')) {
    ++k;
    while (k < w.size() && (digit(w[k]) || w[k] == ':')) ++k;
  }
  while (k < w.size() && (w[k] == ',' || w[k] == ';' || w[k] == '.' || w[k] == ')')) ++k;
  return k == w.size();
}

// An IPv6 address ("fe80::1", "2001:db8::8a2e:370:7334", "[::1]", "fe80::1%eth0"): groups of up
// to four hexadecimal digits (an IPv4 address last) joined by ':', one "::" or eight groups.
bool ipv6_word(std::string_view w) {
  std::size_t k = !w.empty() && w[0] == '[' ? 1 : 0;
  int colons = 0, gaps = 0;
  std::size_t group = 0;
  bool hex = false, dots = false;
  for (; k < w.size() && w[k] != '%' && w[k] != ']'; ++k) {
    const char c = w[k];
    if (c == ':') {
      if (dots) return false;  // an IPv4 address only last
      if (++colons > 1 && group == 0 && w[k - 1] == ':' && ++gaps > 1) return false;  // one "::"
      group = 0;
    } else if (digit(c) || (lower(c) && c <= 'f') || (upper(c) && c <= 'F') || c == '.') {
      hex = true;
      dots = dots || c == '.';
      if (++group > 4 && !dots) return false;
    } else {
      return false;
    }
  }
  return hex && colons >= 2 && (gaps == 1 || colons == 7);
}

// A value of prose or of a drone's status line ("ok", "guided", "AUTO", "Armed", "12.5m", "78%"),
// a ',', ';' or '.' after it allowed: a word of letters in one case (capitalised from three
// letters: "Zq" may be a password's), or a number and a unit of up to three letters or '%'.
bool plain_value(std::string_view v) {
  while (!v.empty() && (v.back() == ',' || v.back() == ';' || v.back() == '.')) v.remove_suffix(1);
  std::size_t k = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (k < v.size() && digit(v[k])) {
    while (k < v.size() && (digit(v[k]) || v[k] == '.')) ++k;
    const std::size_t unit = k;
    while (k < v.size() && (letter(v[k]) || v[k] == '%')) ++k;
    return k == v.size() && k - unit <= 3;
  }
  if (v.size() < 2 || !letter(v[0])) return false;
  bool rest_lower = true, rest_upper = true;
  for (k = 1; k < v.size(); ++k) {
    rest_lower = rest_lower && lower(v[k]);
    rest_upper = rest_upper && upper(v[k]);
    if (!rest_lower && !rest_upper) return false;
  }
  return rest_lower ? lower(v[0]) || v.size() >= 3 : upper(v[0]);
}


// The end of a run without blanks, quotes (unless `quotes`) or brackets that goes on at `te`; an
// IPv6 host in brackets right after an '@' belongs to it ("bob:pw@[fe80::1%eth0]:5432").
std::size_t run_end(std::string_view s, std::size_t te, bool quotes = false) {
  while (te < s.size()) {
    if (s[te] == '[' && te > 0 && s[te - 1] == '@') {
      std::size_t k = te + 1;
      while (k < s.size() && (letter(s[k]) || digit(s[k]) || s[k] == ':' || s[k] == '.' || s[k] == '%' || s[k] == '-' ||
                              s[k] == '_'))
        ++k;
      if (k < s.size() && s[k] == ']' && k > te + 1) {
        te = k + 1;
        continue;
      }
      break;
    }
    if (token_end(s[te]) && !(quotes && quote(s[te]))) break;
    ++te;
  }
  return te;
}

// The end of a bracketed value that begins at `open`: its matching close, or the end of the text.
std::size_t bracket_end(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < s.size(); ++k) {
    char c = s[k];
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if ((c == ')' || c == ']' || c == '}') && --depth == 0) return k;
  }
  return s.size();
}

// Whether a ';' at `i` ends a setting's value that begins at `from`: first in it (an empty value),
// at the end, before a blank, or before the next "key=" or "key:" (ODBC's "PWD=x;Database=app");
// inside a value otherwise ("password=hun;ter2X").
bool ends_value(std::string_view s, std::size_t from, std::size_t i) {
  std::size_t k = i + 1;
  if (i == from || k >= s.size() || blank(s[k])) return true;
  while (k < s.size() && key_char(s[k])) ++k;
  return k > i + 1 && k < s.size() && (s[k] == '=' || s[k] == ':');
}

// A number of secrets ("passwords: 3 stored", "tokens=42"): a name ending in a secret's plural and
// a bare integer that reads as a count: of at most three digits, or followed by a word ("3
// stored"). Longer digits alone ("passwords=4711", "api_keys=4711") may be the secret itself.
bool counted(std::string_view key, std::string_view s, std::size_t from, std::size_t to) {
  if (from == to) return false;
  for (std::size_t k = from; k < to; ++k)
    if (!digit(s[k])) return false;
  std::size_t w = to;
  while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
  if (to - from > 3 && !(w > to && w < s.size() && letter(s[w]))) return false;
  for (std::string_view p : {"passwords"sv, "passwds"sv, "passphrases"sv, "secrets"sv, "credentials"sv, "tokens"sv,
                             "keys"sv, "pwds"sv})
    if (key.size() >= p.size() && lower_equals(key.substr(key.size() - p.size()), p)) return true;
  return false;
}

bool contains_folded(std::string_view s, std::string_view lower) {
  for (std::size_t i = 0; i + lower.size() <= s.size(); ++i)
    if (lower_equals(s.substr(i, lower.size()), lower)) return true;
  return false;
}

bool auth_scheme(std::string_view w) {
  for (std::string_view k : {"bearer"sv, "basic"sv, "digest"sv, "token"sv, "negotiate"sv, "bot"sv})
    if (lower_equals(w, k)) return true;
  return false;
}

// "Cookie", "Set-Cookie", "cookie" (any case): a header whose value holds one or more cookies.
bool cookie_name(std::string_view key) {
  return lower_equals(key, "cookie") || lower_equals(key, "set-cookie") || lower_equals(key, "set_cookie");
}

// Whether a setting begins at `k`: a key of word characters and '-' that begins with a letter or
// '_' (or is quoted), blanks, then '=' or a ':' that ends the key (before a blank, a line break, a
// quote or the end; after a quoted key, anything): "user: bob", "dbname=app", "'plane_id': 1".
bool setting_ahead(std::string_view s, std::size_t k, bool colon_only = false) {
  const std::size_t n = s.size();
  char q = 0;
  if (k < n && quote(s[k])) q = s[k++];
  const std::size_t ks = k;
  while (k < n && key_char(s[k]) && !break_at(s, k)) ++k;
  if (k == ks || (!q && !letter(s[ks]) && s[ks] != '_')) return false;
  if (q) {
    if (k >= n || s[k] != q) return false;
    ++k;
  }
  while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
  if (k >= n) return false;
  if (s[k] == '=') return !colon_only;
  if (s[k] != ':') return false;
  return q || k + 1 == n || blank(s[k + 1]) || line_break(s[k + 1]) || quote(s[k + 1]);
}

// A word that reads as a piece of a password rather than prose after it ("ter2X" in "password=hun
// ter2X", not "next" nor "failed," nor an operator such as "=="): it holds a letter or a digit, and
// a digit, one of ! # $ % & * + / = ? @ ^ _ ~ | or a backslash, or an upper-case letter after a
// lower-case one.
bool password_piece(std::string_view w) {
  bool piece = false, alnum = false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const char c = w[k];
    alnum = alnum || letter(c) || digit(c);
    if (digit(c) || std::string_view("!#$%&*+/=?@^_~|\\").find(c) != npos) piece = true;
    if (upper(c) && k > 0 && lower(w[k - 1])) piece = true;
  }
  return piece && alnum;
}

// The value of "key:" whose line ends there (YAML's "password:\n  value", or a block "|"), after a
// line break of any kind (break_at, at `brk`): the lines below indented deeper than the key's
// column (the key at `key`, its line at `line`), from the first text to the last line's end; when
// the first line with text below is not indented deeper, that line ("api_key:\vhunter2X"), unless
// it begins a YAML setting of its own ("password:\nuser: bob", a list item's too) or a comment.
std::optional<Span> indented_value(std::string_view s, std::size_t key, std::size_t line, std::size_t brk,
                                   bool colon_only) {
  const std::size_t column = key - line;
  std::optional<Span> value;
  std::size_t p = brk;
  while (p < s.size()) {
    const std::size_t k = break_at(s, p);
    p += k ? k : 1;  // past the line break
    std::size_t text = p;
    while (text < s.size() && (s[text] == ' ' || s[text] == '\t')) ++text;
    std::size_t eol = text;
    while (eol < s.size() && !break_at(s, eol)) ++eol;
    if (eol == text) {  // an empty line inside the block
      p = eol;
      continue;
    }
    if (text - p <= column) {
      if (!value) {
        std::size_t item = text;
        if (s[item] == '-' && item + 1 < eol && (s[item + 1] == ' ' || s[item + 1] == '\t')) {
          ++item;
          while (item < eol && (s[item] == ' ' || s[item] == '\t')) ++item;
        }
        // (A "key=" line is no setting of YAML's: "password:\n  s3=cr" is the value.)
        if (s[text] != '#' && !setting_ahead(s, item, colon_only)) value = Span{text, eol};
      }
      break;
    }
    if (!value) value = Span{text, eol};
    value->second = eol;
    p = eol;
  }
  return value;
}

// Whether "token: value" is prose ("invalid token: unexpected EOF"): the name "token" alone and
// not quoted, a blank after the ':', an unquoted word of fewer than 20 letters, then a blank and
// another word of letters. A single word ("token: hunter") or a quoted one is a value.
bool prose_token(std::string_view key, char sep, bool quoted_key, std::string_view s, std::size_t after_sep,
                 std::size_t from, std::size_t to) {
  if (sep != ':' || quoted_key || !is_sequence_token(key) || from == after_sep || from == to || to - from >= 20)
    return false;
  if (quote(s[from - 1])) return false;
  for (std::size_t k = from; k < to; ++k)
    if (!letter(s[k])) return false;
  std::size_t w = to;
  while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
  return w > to && w < s.size() && letter(s[w]);
}

// Whether PWD=value is an environment's working folder ("PWD=/home/user OLDPWD=/tmp"): the key
// begins the text or follows a blank (after ';' it is ODBC's password), the value ends at a blank
// or the text's end, and is a path of two or more parts or a usual top folder.
bool working_folder(std::string_view s, std::size_t key, std::size_t from, std::size_t to) {
  if (key > 0 && !blank(s[key - 1])) return false;
  if (to < s.size() && !blank(s[to])) return false;
  std::string_view v = s.substr(from, to - from);
  if (v.empty() || v[0] != '/') return false;
  if (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  if (v.find('/', 1) != npos) return true;
  for (std::string_view d : {"/"sv, "/root"sv, "/tmp"sv, "/home"sv, "/srv"sv, "/opt"sv, "/var"sv, "/usr"sv, "/app"sv,
                             "/work"sv, "/data"sv})
    if (v == d) return true;
  return false;
}

// Whether "token: 7" is one of the protocol's counters as the library prints a message or its
// data ("{'token': 7, ...}", "aux_token : 0"): the name of a token field of the messages, a ':'
// and a bare integer that fits the 32-bit field. Written with '=' (a query, an environment) or
// quoted, it is read as a secret.
bool protocol_counter(std::string_view key, char sep, std::string_view s, std::size_t from, std::size_t to) {
  if (sep != ':' || (from > 0 && quote(s[from - 1]))) return false;
  if (!lower_equals(key, "token") && !lower_equals(key, "aux_token") && !lower_equals(key, "time_token")) return false;
  std::size_t k = from;
  std::uint64_t n = 0;
  while (k < to && digit(s[k]) && k - from < 11) n = n * 10 + static_cast<std::uint64_t>(s[k++] - '0');
  if (k == from || k - from > 10 || n > 0xFFFFFFFFull) return false;
  for (; k < to; ++k)
    if (s[k] != ',' && s[k] != '}' && s[k] != ')') return false;
  return true;
}

// key=value, key: value, 'key': value and ODBC's KEY=value; where the key is a secret name: the
// value (quoted: to its closing quote; bracketed: to the matching bracket; "key:" ending its line
// (a line break of any kind): the lines indented below it, or the next line when it is no setting
// of its own; else unquoted: to the end of its line, over blanks ("password=hun ter2X") but not
// before the next setting ("user=bob", "'x': 1") nor past a piece that closes the text holding
// the setting ("['password=x', 'y']"), up to the last word there that reads as a piece
// of a password (password_piece: "password=hun ter 2X" is one value, "password=hunter2X next"
// keeps "next"), at a ';' that ends it (ends_value) and at an '&' before the next "key=" ("password=
// hunter&2X" is one value); in a query (the key after '?' or '&') at any '&' and before a request
// line's "HTTP/"). An Authorization value keeps its scheme word ("Bearer ***"). An
// environment's PWD=/path (a folder, not ODBC's ";"-ended password) and prose about a token are
// left, read on the value's first word.
// A missing value's word ("None") that is only the first of an unquoted value going on over a
// blank ("password=None pos3"): the value is read on, not kept.
bool missing_word_of_more(std::string_view s, std::size_t from, std::size_t to) {
  if (!missing_value(s.substr(from, to - from))) return false;
  std::size_t w = to;
  while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
  return w > to && w < s.size() && !break_at(s, w) && !setting_ahead(s, w);
}

void setting_spans(std::string_view s, std::vector<Span>& out, const std::vector<std::size_t>& url_colons) {
  auto url_colon = url_colons.begin();
  std::size_t line = 0, seen = 0;  // the start of the line that holds `seen` (keys come in order)
  std::size_t read_to = npos, read_stop = 0;  // the last value read over blanks: its end, where the reading stopped
  bool read_query = false;
  std::size_t run_from = npos, run_end = 0;  // the last run of an unquoted value
  std::size_t masked_from = npos, masked_to = 0;  // the last value masked
  bool run_query = false, run_odbc = false;
  // Before the key at hand: the brackets opened and not closed, and the quotes of its line left open.
  std::size_t marks_to = 0;
  int opened[3] = {0, 0, 0};
  bool quote_open[2] = {false, false};
  NextOf<2> separators(s, "=:");
  for (std::size_t i = 0; (i = separators.from(i)) < s.size(); ++i) {
    char sep = s[i];
    while (url_colon != url_colons.end() && *url_colon < i) ++url_colon;
    if (url_colon != url_colons.end() && *url_colon == i) continue;  // a URL's user: the URL rule's
    // The key: a run of word characters (and '-') before the separator, optionally quoted.
    std::size_t j = i;
    while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
    if (sep == '=' && j > 0 && (static_cast<unsigned char>(s[j - 1]) < 0x20 || static_cast<unsigned char>(s[j - 1]) >= 0x80)) {
      // A '=' that begins the line below its key ("password\n=hunter2X").
      std::size_t b = j;
      for (std::size_t n = 1; n <= 3 && n <= j && b == j; ++n)
        if (break_at(s, j - n) == n) b = j - n;
      if (b < j && s[b] == '\n' && b > 0 && s[b - 1] == '\r') --b;
      if (b < j) {
        while (b > 0 && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
        j = b;
      }
    }
    bool quoted_key = j > 0 && quote(s[j - 1]);
    if (quoted_key) --j;
    std::size_t key_end = j;
    while (j > 0 && key_char(s[j - 1]) && !break_before(s, j)) --j;
    if (quoted_key && !(j > 0 && s[j - 1] == s[key_end])) continue;
    if (j == key_end) continue;
    const std::string_view key = s.substr(j, key_end - j);
    if (!is_secret_name(key)) continue;
    std::size_t v = i + 1;
    if (sep == '=' && v < s.size() && s[v] == '=') {  // a comparison ("token == 5"), a rule ("Password\n====")
      std::size_t k = v;
      while (k < s.size() && s[k] == '=') ++k;
      if (k == s.size() || blank(s[k]) || break_at(s, k)) continue;
    }
    if (sep == '=' && v < s.size() && s[v] == '>') ++v;  // PHP, Perl, Ruby: 'password' => 'x'
    // After '=', a line break other than a new line stands for a blank ("password=\vhunter2X"),
    // unless a setting of its own follows ("password=\vuser: bob").
    bool broke = false;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t' || (sep == '=' && s[v] != '\n' && s[v] != '\r' && break_at(s, v)))) {
      broke = broke || (s[v] != ' ' && s[v] != '\t');
      v += s[v] == ' ' || s[v] == '\t' ? 1 : break_at(s, v);
    }
    if (v >= s.size()) break;
    if (broke && setting_ahead(s, v)) continue;
    if (sep == ':' && s[v] == '!') {  // a YAML tag ("password: !!str x"): the value follows it
      std::size_t t = v;
      while (t < s.size() && !blank(s[t])) ++t;
      std::size_t w = t;
      while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
      if (w > t && w < s.size() && !line_break(s[w])) v = w;
    }
    if (sep == ':' || s[v] == '\n' || s[v] == '\r') {  // "key=" ending its line too ("password=\nhunter2X")
      std::size_t b = v;
      if (sep == ':' && (s[b] == '|' || s[b] == '>')) {  // a YAML block scalar
        ++b;
        while (b < s.size() && (s[b] == '-' || s[b] == '+' || digit(s[b]))) ++b;
        while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
      }
      if (b < s.size() && break_at(s, b)) {
        if (j < seen) seen = line = 0;  // never: keys come in order
        while (seen < j) {
          const std::size_t k = break_at(s, seen);
          seen += k ? k : 1;
          if (k) line = seen;
        }
        if (std::optional<Span> block = indented_value(s, j, line, b, sep == ':')) {
          // The marks that close a container opened on the key's line before it stay ("MSG {text
          // : password:\n  ***}"), when the value opens none of them itself.
          int open = 0;
          for (std::size_t k = line; k < j; ++k) {
            if (s[k] == '(' || s[k] == '[' || s[k] == '{') ++open;
            else if ((s[k] == ')' || s[k] == ']' || s[k] == '}') && open > 0) --open;
          }
          const std::string_view value = s.substr(block->first, block->second - block->first);
          if (value.find_first_of("([{") == npos)
            while (open-- > 0 && block->second > block->first &&
                   (s[block->second - 1] == ')' || s[block->second - 1] == ']' || s[block->second - 1] == '}'))
              --block->second;
          if (!plain_about(key, s.substr(block->first, block->second - block->first))) out.push_back(*block);
          i = std::max(i, block->second);
        }
        continue;
      }
    }
    std::size_t from = v, to = v;
    bool scheme = false;  // a scheme word and its credential
    bool bare = false;    // unquoted: it may go on over blanks
    const bool query = !quoted_key && j > 0 && (s[j - 1] == '?' || s[j - 1] == '&');
    // An unquoted value's run: to the next blank or line break, whatever it holds (a quote, a
    // bracket, a comma are the password's), but at an '&' in a query and at ODBC's ';' before the
    // next "key=" (their structure: a query's values are escaped, ODBC braces a ';').
    const bool odbc = lower_equals(key, "pwd") || (j > 0 && s[j - 1] == ';');
    auto run_to = [&](std::size_t w) {
      // A run read already for a value that began before `w` ends where it ended (a key inside
      // a masked run is read too: "password=;Authorization: Bearer x"): linear in all.
      if (w >= run_from && w <= run_end && query == run_query && odbc == run_odbc) return run_end;
      run_from = w;
      run_query = query;
      run_odbc = odbc;
      while (w < s.size() && !blank(s[w]) && !break_at(s, w) && !(s[w] == '&' && query) &&
             !(s[w] == ';' && (w + 1 == s.size() || blank(s[w + 1]) || (odbc && ends_value(s, from, w)))))
        ++w;
      return run_end = w;
    };
    // A bytes value after a quoted key, as a repr writes it ("b'password': b'hunter2X'").
    if (quoted_key && (s[v] == 'b' || s[v] == 'B') && v + 1 < s.size() && quote(s[v + 1])) ++v;
    if (quote(s[v])) {
      char q = s[v];
      from = to = v + 1;
      while (to < s.size() && s[to] != q) to += s[to] == '\\' ? 2 : 1;
      to = std::min(to, s.size());
    } else if (s[v] == '{' || s[v] == '[' || s[v] == '(') {
      from = v + 1;
      to = bracket_end(s, v);
    }
    // A quoted or bracketed value whose run goes on past its close and separators with more than a
    // ',' or ';' and a quote or the next setting ("password=\"a\"b", "password=[x]y", "password='',x"): the close
    // was the password's, the run is the value ("password='x', 'y'", "{\"password\":\"x\",\"y\":1}",
    // "password='x',user=bob" end at the close).
    std::size_t after = to + 1;
    while (from > v && after < s.size() && kSeparator(s[after])) ++after;
    if (from > v && after < s.size() && !blank(s[after]) && !break_at(s, after) && !(after > to + 1 && (s[after - 1] == ',' || s[after - 1] == ';') &&
          (quote(s[after]) || setting_ahead(s, after)))) {
      from = v;
      bare = true;
      to = run_to(to + 1);
    } else if (from > v) {
    } else {
      // A key inside an unquoted value masked already: its own run ends within that value's.
      if (from >= masked_from && from < masked_to) continue;
      bare = true;
      to = run_to(from);
      // A missing value and a separator, then the run's end or the next setting ("password=None,
      // user=bob", "Config(password=None)", "password=None,user=bob"): the value is the word alone.
      std::size_t m = from;
      while (m < to && !kSeparator(s[m])) ++m;
      if (m > from && m < to && missing_value(s.substr(from, m - from))) {
        std::size_t k = m;
        while (k < to && kSeparator(s[k])) ++k;
        if (k == to || setting_ahead(s, k)) to = m;
      }
      // After a quoted key a bare value is a number or a name of a repr or JSON: the marks that
      // close its container stay ("{'api_key': ***}", "{'token_count': 3}" kept).
      if (quoted_key)
        while (to > from && (s[to - 1] == ',' || s[to - 1] == '}' || s[to - 1] == ')' || s[to - 1] == ']')) --to;
      // A Cookie or Set-Cookie header: every cookie is a credential, the value runs to its line's end.
      if (sep == ':' && !quoted_key && cookie_name(key)) {
        while (to < s.size() && !break_at(s, to)) ++to;
        bare = false;
      }
      // A scheme word and the credential after it ("token: Bearer eyJ..."): an Authorization
      // value keeps its scheme word ("Bearer ***"); under another secret name both are masked,
      // as the word may be the secret itself ("password=Bearer next").
      // The credential may stand on a folded line below the scheme word ("Bearer\r\n  eyJ...").
      if (to < s.size() && (s[to] == ' ' || s[to] == '\t' || break_at(s, to)) &&
          auth_scheme(s.substr(from, to - from))) {
        std::size_t w = to;
        while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
        if (const std::size_t k = w < s.size() ? break_at(s, w) : 0; k && w + k < s.size() &&
                                                                    (s[w + k] == ' ' || s[w + k] == '\t')) {
          w += k;
          while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
        }
        const std::size_t we = run_to(w);
        if (we > w) {
          if (contains_folded(key, "authorization")) from = w;
          to = we;
          scheme = true;
        }
      }
    }
    auto given_back = [&](std::size_t run) {
      std::size_t t = run;
      int closed_marks[3] = {0, 0, 0};
      bool closed_quote[2] = {false, false};
      while (t > from + 1) {
        const char c = s[t - 1];
        const char* b = c ? std::strchr(")]}", c) : nullptr;
        if (b && closed_marks[b - ")]}"] < opened[b - ")]}"]) ++closed_marks[b - ")]}"];
        else if (quote(c) && quote_open[c == '"'] && !closed_quote[c == '"']) closed_quote[c == '"'] = true;
        else if (c != ',' || !(t < run || (t > from + 2 && quote(s[t - 2]) && quote_open[s[t - 2] == '"']) ||
                               (t < s.size() && (s[t] == ' ' || s[t] == '\t') && [&] {
                                std::size_t w = t;
                                while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
                                return w < s.size() && setting_ahead(s, w);
                              }())))
          break;
        --t;
      }
      return t;
    };
    const std::size_t first_end = to;
    if (bare) {
      // The marks that close what stands around the setting are given back from the run's end: a
      // bracket opened before the key, a quote its line opened before it, a ',' before those or
      // before a blank and the next setting ("password=***, user=bob", "f(password=***)").
      for (; marks_to < j; ++marks_to) {
        const char c = s[marks_to];
        if (break_at(s, marks_to)) quote_open[0] = quote_open[1] = false;
        else if (c == '\'' || c == '"') quote_open[c == '"'] = !quote_open[c == '"'];
        else if (const char* b = c ? std::strchr("([{", c) : nullptr) ++opened[b - "([{"];
        else if (const char* e = c ? std::strchr(")]}", c) : nullptr; e && opened[e - ")]}"] > 0) --opened[e - ")]}"];
      }
      to = given_back(to);
    }
    const bool folder = sep == '=' && lower_equals(key, "pwd") && working_folder(s, j, from, to);
    if (!folder && !(!scheme && prose_token(key, sep, quoted_key, s, i + 1, from, to)) &&
        !protocol_counter(key, sep, s, from, to) && !(from == v && counted(key, s, from, to)) &&
        !(!scheme && plain_about(key, s.substr(from, to - from)) && !missing_word_of_more(s, from, to))) {
      // A value that begins inside the words an earlier value read past without finding a piece
      // after its end ("password:x password:x ..."): no piece there either; not read again.
      if (bare && !(to >= read_to && to < read_stop && query == read_query)) {
        std::size_t e = to;
        while (e < s.size() && (s[e] == ' ' || s[e] == '\t')) {
          std::size_t w = e;
          while (w < s.size() && (s[w] == ' ' || s[w] == '\t')) ++w;
          if (w == s.size() || break_at(s, w) || setting_ahead(s, w)) break;
          if (query && s.substr(w, 5) == "HTTP/") break;  // a request line's protocol
          e = run_to(w);
          const std::string_view word = s.substr(w, e - w);
          const bool piece = password_piece(word);
          if (piece) to = e;
          if (piece && given_back(e) < e) break;  // it closes the text that holds the setting
        }
        read_to = to;
        read_stop = e;
        read_query = query;
      }
      if (bare) to = given_back(to);
      out.emplace_back(from, to);
      masked_from = from;
      masked_to = to;
    }
    // A key inside a one-word value is read too ("password=;Authorization: Bearer x"); past a
    // value read over blanks, the next key is after it.
    if (!bare || to > first_end) i = std::max(i, to);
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

// The characters of a user name (user_name).
constexpr CharSet kUser("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-~%+");

// The first user of the word [b, to): a user name at its start or after any mark, then ':'. A
// URL's own user when a scheme that begins with a letter opens it ("30postgres://" is passed
// over); `port` when digits after that user's ':' end before a closing quote or mark, or before
// '/', '?' or '#' after a host name; `url` alone (colon npos) for a URL without a user's ':'.
// Passed over: an IPv6 group ("fe80::"), a name without a letter, "mailto".
struct User {
  std::size_t name = npos, colon = npos;
  bool url = false, port = false;
};
// Whether an '@' at the end of `t` stands in a query's value ("443/u?mail=a@b").
bool in_query(std::string_view t) {
  const std::size_t q = t.find('?');
  return q != npos && t.find('=', q) != npos;
}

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
      std::size_t n = c + 3;
      while (n < to && kUser(s[n])) ++n;
      if (n >= to || s[n] != ':') return {c + 3, npos, true, false};
      std::size_t d = n + 1;
      while (d < to && digit(s[d])) ++d;
      // A mark after the digits closes the URL when another mark or a quote follows it, or the
      // word ends; a quote only when it opened the URL.
      const bool word_end = d + 1 == to && (to == s.size() || s[to] != '@');
      const bool closes = quote(s[d]) ? u > 0 && s[u - 1] == s[d] &&
                                            (word_end || (d + 2 < to && kClosing(s[d + 1]) && quote(s[d + 2])))
                                      : (kClosing(s[d]) || s[d] == ':' || s[d] == '.' || s[d] == '|') && word_end;
      const bool path = (s[d] == '/' || s[d] == '?' || s[d] == '#') &&
                        (to == s.size() || s[to] != '@' ||
                         (host_like(s.substr(c + 3, n - c - 3)) && (s[to - 1] == '/' || in_query(s.substr(d, to - d)))));
      const bool port = d > n + 1 && (d < to ? closes || path : to == s.size() || s[to] != '@');
      return {c + 3, n, true, port};
    }
    if ((c + 1 < to && s[c + 1] == ':' && ipv6_group(name)) || !std::any_of(name.begin(), name.end(), letter) ||
        lower_equals(name, "mailto")) {
      u = c + 1;
      continue;
    }
    return {u, c, false, false};
  }
  return {};
}

// A word between a password's user and its '@' across blanks that ends the reading back: prose
// that leads to an address, a number, a time, an IPv6 address, a URL without a password, an
// address, a word a quote opens; a "key:value" pair whose value is a number, a time, a host and
// port or path, a word of prose or status, or a quote's.
enum class Back { Cross, User, UserLast, Stop };
Back read_back(std::string_view s, std::size_t b, std::size_t e, bool numbers, bool marked) {
  const std::string_view w = s.substr(b, e - b);
  if (marked && w.find_first_of(":@") == npos) return Back::Cross;
  if ((!marked && prose_lead(w)) || (!numbers && (number_like(w) || time_word(w) || ipv6_word(w))))
    return Back::Stop;
  const User u = first_user(s, b, e);
  const std::size_t at = w.find('@');
  if (u.colon == npos) return u.url || at != npos || quote(w[0]) ? Back::Stop : Back::Cross;
  if (at != npos)  // a ',' or ';' after it parts two (after a closing quote, always)
    return (w.back() == ',' || w.back() == ';') && (!marked || (w.size() > 1 && quote(w[w.size() - 2]))) ? Back::Stop
                                                                                                    : Back::User;
  const std::string_view name = s.substr(u.name, u.colon - u.name), pw = s.substr(u.colon + 1, e - u.colon - 1);
  if (label_word(name) || (pw.empty() && !u.url) ||
      (!marked && ((!u.url && (quote(pw[0]) || pw[0] == '/')) || pw.substr(0, 2) == "~/")) ||
      (pw[0] == ':' && ipv6_group(name)))
    return Back::Stop;
  std::size_t d = 0;
  while (d < pw.size() && digit(pw[d])) ++d;
  const bool closed_digits = d > 0 && d + 1 == pw.size() && std::string_view(",;.:)|>").find(pw[d]) != npos;
  if (u.url) {  // a URL's port, unless a host with a port or a path follows; else its password goes on
    const bool port = u.port || (d > 0 && d == pw.size());
    return port && !(numbers && (closed_digits || d == pw.size())) ? Back::Stop : Back::User;
  }
  if (!closed_digits && !numbers &&
      (number_like(pw) || time_word(pw) || ipv6_word(pw) || (!marked && plain_value(pw)) ||
       (d > 0 && d < pw.size() && port_end(pw[d]))))
    return Back::Stop;
  if (!closed_digits && !marked && !pw.empty() && plain_value(pw) && !digit(pw[0])) return Back::Stop;
  return u.name > b ? Back::UserLast : Back::User;  // after a key's '=', a bracket or a quote: the last
}

// The rule for a user information: in a run without blanks, from the run's first user's ':' to the
// run's last '@' before a network host, whatever lies between (a label before an e-mail address,
// "Contact:admin@example.com", is none). Where the '@' word reads as a password's piece (or has a
// user), the reading goes back over at most four words of its line to the farthest user whose
// password reads as no pair of its own (read_back); a word holding a user information and '@' is
// crossed, so that "bob:pw1@h1 al:pw2@h2" is one password (more masked, never less).
void userinfo_spans(std::string_view s, std::vector<Span>& out, std::vector<std::size_t>& url_colons) {
  constexpr CharSet kHostEnd("'\"()[]{}<>,;\\");
  constexpr std::size_t kBack = 4;
  std::size_t prev_b[kBack], prev_e[kBack], prevs = 0, url_open = npos;
  const auto stops_run = [&](std::size_t k) {
    return blank(s[k]) || line_break(s[k]) || (static_cast<unsigned char>(s[k]) >= 0xC2 && break_at(s, k));
  };
  for (std::size_t e = 0, b = 0; b < s.size(); b = e) {
    bool new_line = false;
    while (b < s.size() && stops_run(b)) {
      new_line = new_line || s[b] == '\n' || s[b] == '\r' || (static_cast<unsigned char>(s[b]) >= 0x80) ||
                 (line_break(s[b]) && s[b] != '\t');
      b += std::max<std::size_t>(1, break_at(s, b));
    }
    if (new_line) prevs = 0, url_open = npos;
    std::size_t at = npos;
    bool scheme = false;
    for (e = b; e < s.size() && !stops_run(e); ++e) {
      if (s[e] == '@') at = e;
      scheme = scheme || (s[e] == ':' && s.substr(e, 3) == "://");
    }
    // A URL's password over blanks: from its user's ':' to the first word holding an '@'.
    if (at != npos && url_open != npos) out.emplace_back(url_open + 1, at);
    if (at != npos || scheme) url_open = npos;
    if (scheme && at == npos) {
      const User w = first_user(s, b, e);
      if (w.url && !w.port && w.colon != npos) url_open = w.colon;
    }
    const auto remember = [&] {
      if (prevs == kBack) {
        for (std::size_t k = 1; k < kBack; ++k) prev_b[k - 1] = prev_b[k], prev_e[k - 1] = prev_e[k];
        --prevs;
      }
      prev_b[prevs] = b, prev_e[prevs] = e, ++prevs;
    };
    if (at == npos || b == e) {
      if (b < e) remember();
      continue;
    }
    std::size_t he = at + 1;
    while (he < e && (he == at + 1 || !kHostEnd(s[he]))) ++he;
    const std::string_view host = s.substr(at + 1, he - at - 1);
    // After a scheme's "://" every '@' ends a user information, whatever host follows; without
    // one, an empty, bracketed, quoted, encoded or non-ASCII host is a place all the same
    // ("bob:pw@/db", "bob:pw@%2Frun"): only a word that names no place ("Gyro@1") is kept.
    if (!network_host(host) && s.substr(b, at - b).find("://") == std::string_view::npos && !place_start(host)) {
      remember();
      continue;
    }
    User u = first_user(s, b, at);
    if (u.url && !u.port && u.colon == npos) {  // a URL's user alone, from the scheme's ':'
      const std::string_view auth = s.substr(u.name, at - u.name);
      bool closed = false;
      for (std::size_t k = 0; k + 1 < auth.size() && !closed; ++k)
        closed = quote(auth[k]) && (kSeparator(auth[k + 1]) || quote(auth[k + 1]));
      u.colon = auth.empty() || closed || auth.find_first_of("/?#") != npos ? npos : u.name - 3;
      u.name = u.colon == npos ? npos : u.name;
    } else if (u.port) {
      u = first_user(s, u.colon + 1, at);
      if (u.url) u = {};
    } else if (u.colon != npos && label_word(s.substr(u.name, u.colon - u.name)) &&
               label_before_address(s.substr(u.name, at - u.name), host)) {
      u = {};
    }
    std::size_t from = u.colon;
    // One plain shape keeps its own reading: "pw@host[:port]", a ',' or ';' and a user name (an
    // address after the user information: "bob:***@db.example.com,ops@example.com").
    if (u.colon != npos && !u.url) {
      const std::string_view pw = s.substr(u.colon + 1, at - u.colon - 1);
      const std::size_t a = pw.find('@'), m = a == npos ? npos : pw.find_first_of(",;", a);
      if (a != npos && a > 0 && m != npos && pw.find_first_of("'\"()[]{}<>") == npos) {
        const std::string_view first = pw.substr(a + 1, m - a - 1), local = pw.substr(m + 1);
        const std::size_t colon = first.find(':');
        const std::string_view name = first.substr(0, colon), port = colon == npos ? "" : first.substr(colon + 1);
        if (network_host(first) && first.find_first_of(".:") != npos && !name.empty() && name.find_first_of("/?#") == npos && name.front() != '.' &&
            name.back() != '.' && name.find("..") == npos && std::all_of(port.begin(), port.end(), digit) &&
            !local.empty() && std::all_of(local.begin(), local.end(), [](char ch) { return kUser(ch); }))
          at = u.colon + 1 + a;
      }
    }
    if (u.url && u.colon != npos) url_colons.push_back(u.colon);
    // Back over the words before it on its line.
    const bool own_url = u.url;
    const bool marked = s.substr(b, at - b).find_first_of(u.colon != npos ? "'\"()[]{}<>,;" : "'\"()[]{}<>,;:") != npos;
    const bool numbers = complete_host(host);
    const auto digits_word = [&](std::size_t k) {
      return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prev_b[k]), s.begin() + static_cast<std::ptrdiff_t>(prev_e[k]), digit);
    };
    const bool own_user = u.colon != npos;
    const bool piece = own_user || marked || password_piece(s.substr(b, at - b)) ||
                       (numbers && prevs > 0 && digits_word(prevs - 1));
    const bool masked_run = u.colon != npos && s.substr(u.colon + 1, at - u.colon - 1) == kRedacted;  // read once
    for (std::size_t k = masked_run ? 0 : prevs; k-- > 0;) {
      const std::size_t wb = prev_b[k], we = prev_e[k];
      const bool holds_at = s.substr(wb, we - wb).find('@') != npos;
      // A word that is no password's piece ends a password that was read to no '@' before it: a
      // URL's, or one with an '@' right before it.
      const bool goes_on = piece || (k + 1 == prevs && holds_at);
      if (own_url && s.substr(wb, we - wb).find("://") != npos) break;
      const Back r = read_back(s, wb, we, numbers, marked || !own_user);
      if (r == Back::Stop) break;
      if (r == Back::Cross) continue;
      const User w = first_user(s, wb, we);
      if (!goes_on && (!w.url || holds_at)) break;
      from = w.colon;
      if (r == Back::UserLast || !own_user) break;  // a password's piece: its nearest user
    }
    if (from != npos) out.emplace_back(from + 1, at);
    remember();
  }
}

// The plain rule over a whole text or a quoted string that is "user:password@host" whose password
// holds blanks: a user (a name that begins with a letter) opens it and a network host after its
// last '@' ends it; the password from the user's ':' to that '@' whatever it holds ("bob:***@db"
// from "bob:pa ss word@db", "connect('bob:***@db')"). A quoted password after a user's ':' runs
// so to the last '@' of the run after its close ("bob:***@db" from "say bob:'pa ss'@db"). Left to the other readings when it reads as
// two user informations ("bob:***@h1, al:***@h2"), a line of pairs (a first word of a name's
// characters, then a "key:value": "mode:AUTO target:***@home") or a label and prose (its ':' before a blank, or a word
// that leads to an address: "mode:auto from pilot@base"); kept when a URL ("//" after the ':'), an
// IPv6 address, or a number, a time or a host and port stands before the first blank ("port:5432
// ops@db", "ip:127.0.0.1 u@h", "db:5432/app x@db").
void string_userinfo_spans(std::string_view s, std::vector<Span>& out) {
  // The string [from, to) with its last '@' at `at`.
  auto string_at = [&](std::size_t from, std::size_t at, std::size_t to) {
    if (s.substr(from, 2) == "//") from += 2;  // a network location's
    std::size_t c = from;
    while (c < at && kUser(s[c])) ++c;
    if (c == from || !letter(s[from]) || c >= at || s[c] != ':' || !user_name(s.substr(from, c - from))) return;
    const std::string_view host = s.substr(at + 1, to - at - 1), pw = s.substr(c + 1, at - c - 1);
    if (host.empty() || host.find_first_of(" \t'\"") != npos || !network_host(host)) return;
    if (pw.empty() || blank(pw[0]) || pw.find_first_of(" \t") == npos || pw.substr(0, 2) == "//" ||
        (pw[0] == ':' && ipv6_group(s.substr(from, c - from))))
      return;
    for (std::size_t k = c + 1; k < at; ++k)  // on one line
      if (break_at(s, k)) return;
    std::size_t w = 0, d = 0;
    while (w < pw.size() && !blank(pw[w])) ++w;
    while (d < w && digit(pw[d])) ++d;
    const std::string_view first = pw.substr(0, w);
    if (number_like(first) || (d > 0 && d < w && port_end(pw[d]) && first.find('@') == npos)) return;
    // A whole user information and a ',' or ';' first ("pw1@h1, al:pw2@h2"): two of them.
    if (const std::size_t a = first.rfind('@'); a != npos && a > 0 && (first.back() == ',' || first.back() == ';')) {
      std::size_t he = w;
      while (he > a + 1 && kSeparator(first[he - 1])) --he;
      if (he > a + 1 && network_host(first.substr(a + 1, he - a - 1))) return;
    }
    std::string_view bare = first;  // the first word without a quote before it and a separator after it
    if (quote(bare[0])) bare.remove_prefix(1);
    while (!bare.empty() && kSeparator(bare.back())) bare.remove_suffix(1);
    const bool plain_first = !bare.empty() && std::all_of(bare.begin(), bare.end(), [](char ch) { return kUser(ch); });
    for (std::size_t k = w; k < pw.size();) {
      while (k < pw.size() && blank(pw[k])) ++k;
      std::size_t e = k;
      while (e < pw.size() && !blank(pw[e])) ++e;
      const std::string_view word = pw.substr(k, e - k);
      // A word of prose that leads to an address; after a first word of a name's characters, a
      // "key:value" pair (a line of pairs: "mode:AUTO link:ok target:***@home").
      if (prose_lead(word)) return;
      const std::size_t colon = word.find(':');
      if (plain_first && colon != npos && colon + 1 < word.size() && user_name(word.substr(0, colon))) return;
      k = e;
    }
    out.emplace_back(c + 1, at);
  };
  // The whole text.
  if (const std::size_t at = s.rfind('@'); at != npos) string_at(0, at, s.size());
  // Each quoted string on a line: from a quote after no word character to the first quote of its
  // kind (not escaped) after an '@', or one that closes before a blank, a mark or the end.
  for (std::size_t o = s.find_first_of("'\""); o != npos && o + 1 < s.size(); o = s.find_first_of("'\"", o + 1)) {
    const char q = s[o];
    if (o > 0 && s[o - 1] == ':') {
      // A quoted password after a user's ':' (or a scheme's "//"), to the last '@' of the run
      // that follows its close ("bob:***@db" from "bob:'pa ss'@db", "redis://:***@h").
      std::size_t k = o + 1, u = o - 1;
      while (k < s.size() && s[k] != q && !line_break(s[k])) ++k;
      while (u > 0 && !blank(s[u - 1]) && !quote(s[u - 1]) && !line_break(s[u - 1])) --u;
      std::string_view user = s.substr(u, o - 1 - u);
      if (const std::size_t scheme = user.find("://"); scheme != npos) user.remove_prefix(scheme + 3);
      if (k + 2 < s.size() && s[k] == q && s[k + 1] == '@' && (user.empty() ? u < o - 1 : user_name(user))) {
        const std::size_t te = run_end(s, k + 1), at = s.rfind('@', te - 1);
        if (at + 1 < te) {
          out.emplace_back(o, at);
          o = k;
          continue;
        }
      }
    }
    if ((o > 0 && word_char(s[o - 1])) || !(letter(s[o + 1]) || s.substr(o + 1, 2) == "//")) continue;
    std::size_t k = o + 1, at = npos;
    for (; k < s.size() && !line_break(s[k]); ++k) {
      if (s[k] == '\\' && k + 1 < s.size() && (quote(s[k + 1]) || s[k + 1] == '\\')) {
        ++k;  // an escaped quote or backslash
      } else if (s[k] == '@') {
        at = k;
      } else if (s[k] == q) {
        if (at != npos && at + 1 < k) string_at(o + 1, at, k);
        if (at != npos || k + 1 == s.size() || blank(s[k + 1]) || kSeparator(s[k + 1]) || s[k + 1] == ':') break;
      }
    }
    o = k;
    if (o >= s.size()) break;
  }
}

// Every secret found in `s`, added to `spans`.
void secret_spans(std::string_view s, std::vector<Span>& spans) {
  std::vector<std::size_t> url_colons;
  userinfo_spans(s, spans, url_colons);
  string_userinfo_spans(s, spans);
  setting_spans(s, spans, url_colons);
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
