#include "tarvik/logging/secret_text.hpp"

#include <cstring>

#include "tarvik/logging/journal_file.hpp"

namespace tarvik::logging {

namespace {

bool word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool quote(char c) { return c == '\'' || c == '"'; }

// Replaces [from, to) by kRedacted unless it is empty or already that; true when changed.
bool redact_span(std::string& s, std::size_t from, std::size_t to) {
  if (to <= from || std::string_view(s).substr(from, to - from) == kRedacted) return false;
  s.replace(from, to - from, kRedacted);
  return true;
}

// "scheme://user:password@host": the password of every URL's user information.
bool mask_urls(std::string& s) {
  bool changed = false;
  std::size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string::npos) {
    std::size_t start = pos + 3, end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !blank(s[end]) && !quote(s[end]) &&
           s[end] != '<' && s[end] != '>')
      ++end;
    std::size_t at = s.rfind('@', end == start ? start : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      std::size_t colon = s.find(':', start);
      if (colon < at && redact_span(s, colon + 1, at)) {
        changed = true;
        at = colon + 1 + kRedacted.size();
      }
      pos = at;
    } else {
      pos = start;
    }
  }
  return changed;
}

// key=value and 'key': value where the key is a secret name: the value.
bool mask_settings(std::string& s) {
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char sep = s[i];
    if (sep != '=' && sep != ':') continue;
    // The key: a run of word characters before the separator, optionally quoted.
    std::size_t j = i;
    while (j > 0 && blank(s[j - 1])) --j;
    bool quoted_key = j > 0 && quote(s[j - 1]);
    if (quoted_key) --j;
    std::size_t key_end = j;
    while (j > 0 && word_char(s[j - 1])) --j;
    if (j == key_end) continue;
    if (quoted_key && !(j > 0 && s[j - 1] == s[key_end])) continue;
    if (sep == ':' && !quoted_key) continue;  // "host:port", "scheme://" and the like
    if (!is_secret_name(std::string_view(s).substr(j, key_end - j))) continue;
    // The value: quoted up to its closing quote, else up to a blank or '&'.
    std::size_t v = i + 1;
    while (v < s.size() && blank(s[v])) ++v;
    if (v >= s.size()) break;
    std::size_t from = v, to = v;
    if (quote(s[v])) {
      char q = s[v];
      from = to = v + 1;
      while (to < s.size() && s[to] != q) to += s[to] == '\\' ? 2 : 1;
      if (to > s.size()) to = s.size();
    } else {
      if (s[v] == '{' || s[v] == '[' || s[v] == '(') continue;  // a structure, not a value
      while (to < s.size() && !blank(s[to]) && s[to] != '&') to += s[to] == '\\' ? 2 : 1;
      if (to > s.size()) to = s.size();
    }
    if (redact_span(s, from, to)) {
      changed = true;
      to = from + kRedacted.size();
    }
    i = to;
  }
  return changed;
}

}  // namespace

std::optional<std::string> masked_secrets(std::string_view text) {
  // Only a URL, '=' or a quoted key before ':' can begin a secret: most texts are left at once.
  bool candidate = text.find('=') != std::string_view::npos;
  for (std::size_t c = text.find(':'); !candidate && c != std::string_view::npos; c = text.find(':', c + 1)) {
    std::size_t p = c;
    while (p > 0 && blank(text[p - 1])) --p;
    candidate = text.substr(c, 3) == "://" || (p > 0 && quote(text[p - 1]));
  }
  if (!candidate) return std::nullopt;
  std::string s(text);
  // A masked setting can join what a '/' had kept apart into one URL authority (and the
  // reverse): mask until nothing changes.
  bool changed = false;
  for (int round = 0; round < 8; ++round) {
    bool now = mask_settings(s);
    now |= mask_urls(s);
    if (!now) break;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return s;
}

std::string redact_password(std::string text, std::string_view password) {
  if (std::optional<std::string> m = masked_secrets(text)) text = std::move(*m);
  if (password.empty()) return text;
  const bool word_front = word_char(password.front()), word_back = word_char(password.back());
  std::size_t pos = 0;
  while ((pos = text.find(password, pos)) != std::string::npos) {
    std::size_t end = pos + password.size();
    bool whole = !(word_front && pos > 0 && word_char(text[pos - 1])) &&
                 !(word_back && end < text.size() && word_char(text[end]));
    if (!whole) {
      ++pos;
      continue;
    }
    text.replace(pos, password.size(), kRedacted);
    pos += kRedacted.size();
  }
  return text;
}

}  // namespace tarvik::logging
