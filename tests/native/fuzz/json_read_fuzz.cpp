// The JSON reader on arbitrary bytes: a document or a ValueError, nothing else; and whatever
// it reads, the JSON writer's text of it reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_read.hpp"
#include "tarvik/core/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tarvik::Value v;
  try {
    v = tarvik::json::parse_file(bytes);
  } catch (const tarvik::ValueError&) {
    return 0;
  }
  std::string text;
  try {
    text = tarvik::json::dumps(v);
  } catch (const tarvik::Error&) {
    return 0;  // nested deeper than the writer goes
  }
  if (text.find("NaN") != std::string::npos) return 0;  // NaN never equals itself
  if (!(tarvik::json::parse_file(text) == v)) std::abort();
  return 0;
}
