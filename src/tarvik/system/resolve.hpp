// The IPv4 address a drone's address text names, as the link resolves it (header-only, so the
// facades' module reads it the same way).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace tarvik::system::net {

// The address of dotted text, or of a host name (resolved, IPv4 only; other numeric forms such
// as "127.0.0.02" read as inet_aton reads them). nullopt when it has none; `error` then holds why.
inline std::optional<in_addr> resolve_ipv4(const std::string& host, std::string* error = nullptr,
                                           int* code = nullptr) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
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
