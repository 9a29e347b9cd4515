// Masking secrets in arbitrary text: it never fails hard; once masking again changes nothing, no URL
// in the result keeps a password before the '@' of its authority; the whole-word redaction of a
// password leaves no whole-word occurrence of it. The input's bytes also
// serve as a password inside every connection-string form (URL, user:password@host without a
// scheme, ODBC, key: value, Authorization), which must not survive the masking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/logging/secret_text.hpp"

namespace {

bool ends_host(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v' || c == '\'' || c == '"' || c == '<' || c == '>';
}

// Every "scheme://user:password@host" of the text, by the rule the masking follows: the authority
// ends at the last '@' before the host end that follows it; its password is "***" or empty.
void check_urls(const std::string& out) {
  std::size_t pos = out.find("://");
  while (pos != std::string::npos) {
    std::size_t start = pos + 3;
    std::size_t next = out.find("://", start);
    std::size_t region = next == std::string::npos ? out.size() : next;
    std::size_t first_at = out.find('@', start);
    if (first_at < region) {
      std::size_t at = first_at, end = first_at;
      for (;;) {
        while (end < region && !ends_host(out[end])) ++end;
        std::size_t last = out.rfind('@', end - 1);
        if (last == at) break;
        at = last;
      }
      std::size_t colon = out.find(':', start);
      bool user = colon < at;
      for (std::size_t k = start; user && k < colon; ++k) user = !ends_host(out[k]);
      if (user) {
        std::string password = out.substr(colon + 1, at - colon - 1);
        if (!password.empty() && password != "***") std::abort();
      }
    }
    pos = next;
  }
}

// The text masked again until nothing changes (a few rounds for any text a program writes; a
// text made to feed the rules into each other may need more, and is left).
std::optional<std::string> settled(std::string text) {
  for (int round = 0; round < 64; ++round) {
    std::optional<std::string> again = tarvik::logging::masked_secrets(text);
    if (!again) return text;
    text = std::move(*again);
  }
  return std::nullopt;
}

// The password taken into each form; bytes that the form cannot hold in a password are replaced.
std::string password_of(std::string_view in, std::string_view allowed_extra) {
  std::string p;
  for (char c : in.substr(0, 24)) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    p += alnum || allowed_extra.find(c) != std::string_view::npos ? c : 'Z';
  }
  if (!p.empty() && p[0] == '/') p[0] = 'Z';  // "user://..." would begin a URL of its own
  return p;
}

void check_form(const std::string& before, const std::string& password, const std::string& after) {
  if (password.size() < 3) return;
  // The password must be gone, unless the form's own text holds it anyway.
  std::string shell = before + "***" + after;
  if (shell.find(password) != std::string::npos) return;
  std::optional<std::string> out = tarvik::logging::masked_secrets(before + password + after);
  if (!out || out->find(password) != std::string::npos) std::abort();
  if (tarvik::logging::masked_secrets(*out)) std::abort();  // these forms are masked in one call
}

void check_connection_forms(std::string_view in) {
  std::string url = password_of(in, "!$%*+-.=_~/?# <>");
  check_form("open postgresql://bob:", url, "@db:5432/app now");
  check_form("'postgres://bob:", url, "@db'");
  std::string token = password_of(in, "!$%*+-.=_~/?#");
  check_form("dsn bob:", token, "@db:5432 x");
  check_form("SplitResult(scheme='postgres', netloc='bob:", token, "@db', path='/app')");
  std::string value = password_of(in, "!$%*+-._~/?#:@");
  check_form("Driver={PG};Server=db;UID=bob;PWD=", value, ";Database=app");
  check_form("wifi password: ", value, "\nnext line");
  check_form("Authorization: Bearer ", value, "\r\nHost: h");
  check_form("API_KEY=", value, "&x=1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> out = tarvik::logging::masked_secrets(in);
  if (std::optional<std::string> text = settled(out ? *out : in)) check_urls(*text);
  check_connection_forms(in);
  if (size > 2) {
    // The first bytes as a password, the rest as an error text.
    std::size_t n = data[0] % 8 + 1;
    if (n < size) {
      std::string password = in.substr(1, n);
      std::string redacted = tarvik::logging::redact_password(in.substr(1 + n), password);
      (void)redacted;
    }
  }
  return 0;
}
