// The class-name table reader on arbitrary bytes: it never fails hard, and a table it reads
// reads back the same after being written out again in the mapping form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik/video/detection/class_names.hpp"

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = tarvik::video::parse_class_names(text);
  if (!names) return 0;
  std::string again = "{";
  for (const auto& [id, name] : *names) again += std::to_string(id) + ": " + quoted(name) + ", ";
  again += "}";
  auto back = tarvik::video::parse_class_names(again);
  if (!back || *back != *names) std::abort();
  return 0;
}
