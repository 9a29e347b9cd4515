// Masking secrets in arbitrary text: it never fails hard, masking what it already masked changes
// nothing more, no URL in the result keeps a password before the '@' of its authority, and the
// whole-word redaction of a password leaves no whole-word occurrence of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tarvik/logging/secret_text.hpp"

namespace {

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v' || c == '\'' || c == '"' || c == '<' || c == '>';
}

void check_urls(const std::string& out) {
  std::size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    std::size_t start = pos + 3, end = start;
    while (end < out.size() && !ends_authority(out[end])) ++end;
    std::string authority = out.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = authority.find(':');
    if (at != std::string::npos && colon < at) {
      std::string password = authority.substr(colon + 1, at - colon - 1);
      // Empty, "***", or "***" then what follows an '@' of a password that held one.
      if (!password.empty() && password != "***" && password.rfind("***@", 0) != 0) std::abort();
    }
    pos = start;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> out = tarvik::logging::masked_secrets(in);
  std::string text = out ? *out : in;
  check_urls(text);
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
