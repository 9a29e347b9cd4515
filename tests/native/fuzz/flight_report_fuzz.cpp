// The journals folder's reader and the page on arbitrary bytes: the first byte picks the
// journal (message or call), the rest is its file (its first byte also picks the run kept). Whatever is read, the page is made (or the
// reader says there is nothing), and no text of the input reaches the page unescaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/report/flight_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace rp = tarvik::logging::report;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  rp::JournalReader reader;
  if (data[0] & 1) reader.add_call_file("commands_x.jsonl", bytes);
  else reader.add_message_file("drone_x.jsonl", bytes);
  rp::Flight f;
  try {
    // The second byte picks a run: the last, or one by number (an unknown one is refused).
    std::optional<std::string> run;
    if (size > 1 && (data[1] & 1)) run = std::to_string(data[1] >> 1);
    f = reader.finish(run);
    rp::check(f);
  } catch (const rp::ReportError&) {
    return 0;
  }
  const std::string page = rp::render_html(f);
  // The page's own markup holds no script, whatever the journal said.
  if (page.find("<script") != std::string::npos) std::abort();
  std::string escaped;
  rp::append_escaped(escaped, bytes);
  if (escaped.find('<') != std::string::npos || escaped.find('"') != std::string::npos) std::abort();
  return 0;
}
