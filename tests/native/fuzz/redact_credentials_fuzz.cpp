// Hiding the credentials of addresses in arbitrary text: whatever the text, no address in the
// result keeps anything but "***" before the '@' of its authority.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarvik/video/credentials.hpp"

namespace {
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\n' || c == '\'' || c == '"';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = tarvik::video::redact_credentials(in);
  std::size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    std::size_t start = pos + 3, end = start;
    while (end < out.size() && !ends_authority(out[end])) ++end;
    std::string authority = out.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at) != "***") std::abort();
    pos = start;
  }
  return 0;
}
