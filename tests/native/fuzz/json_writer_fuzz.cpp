// The JSON writer on arbitrary bytes: any text comes out as one quoted run of printable ASCII,
// and every finite double (each 8 input bytes) reads back from its text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tarvik/core/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  tarvik::json::append_string(out, text);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  for (unsigned char c : out)
    if (c < 0x20 || c > 0x7E) std::abort();
  // Valid UTF-8 is never replaced.
  if (tarvik::json::valid_utf8(text) && out.find("\\ufffd") != std::string::npos &&
      text.find("\xef\xbf\xbd") == std::string_view::npos && text.find('\\') == std::string_view::npos)
    std::abort();

  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    double d;
    std::memcpy(&d, data + i, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string t;
    tarvik::json::append_float(t, d);
    double back = std::strtod(t.c_str(), nullptr);
    if (std::memcmp(&back, &d, sizeof d) != 0) std::abort();
  }
  return 0;
}
