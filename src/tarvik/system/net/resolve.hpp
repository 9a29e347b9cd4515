// The IPv4 address a drone's address text names, as the link resolves it, and the rule its text
// follows (header-only, so the facades' and the video module read it the same way).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::system::net {

// What a drone's address must be, as errors say it.
inline constexpr const char* kAddressRule =
    "an IPv4 address or a host name (an address in dotted form: four decimal parts 0-255, as 192.168.100.1), "
    "with no port and no blanks";

// Whether `text` is a drone's address: an IPv4 address in dotted form, or a host name (labels of
// ASCII letters, digits and hyphens, none at a label's ends, 1 to 63 each, 253 in all, one final
// dot allowed). A text the resolver would read as a number (digits and dots only, or any form
// inet_aton takes: "127.2", "0x7f.1", "2130706433") must be the dotted form: an octet left out
// would name another address.
inline bool is_drone_address(std::string_view text) noexcept {
  const bool final_dot = text.size() > 1 && text.back() == '.' && text[text.size() - 2] != '.';
  if (final_dot) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  bool digits_and_dots = true;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '.';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (label == 0 || label > 63 || text[i - 1] == '-' || text[i - label] == '-') return false;
      label = 0;
    } else if (digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
      digits_and_dots = digits_and_dots && digit;
      ++label;
    } else {
      return false;
    }
  }
  char buf[254] = {};
  text.copy(buf, text.size());
  in_addr a{};
  const bool numeric = digits_and_dots || inet_aton(buf, &a) != 0;
  return !numeric || (!final_dot && inet_pton(AF_INET, buf, &a) == 1);
}

// The address of dotted text, or of a host name (resolved, IPv4 only). nullopt when it has none,
// also for a text that is no drone's address (is_drone_address); `error` then holds why.
inline std::optional<in_addr> resolve_ipv4(const std::string& host, std::string* error = nullptr,
                                           int* code = nullptr) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  if (!is_drone_address(host)) {
    if (error) *error = "[Errno " + std::to_string(EAI_NONAME) + "] '" + host + "' is not " + kAddressRule;
    if (code) *code = EAI_NONAME;
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (error) *error = "[Errno " + std::to_string(rc) + "] " + gai_strerror(rc);
    if (code) *code = rc != 0 ? rc : EAI_NONAME;
    return std::nullopt;
  }
  a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return a;
}

}  // namespace tarvik::system::net
