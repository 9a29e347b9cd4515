#include "tarvik/core/diag.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarvik::diag {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::mutex g_stdio_mutex;
}  // namespace

void write_stdio(std::string_view text, bool to_stderr) {
  std::lock_guard<std::mutex> lock(g_stdio_mutex);
  std::FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void set_sink(Sink sink) { g_sink.store(sink); }

void line(std::string_view text) {
  Sink s = g_sink.load();
  if (s) s(text, false); else write_stdio(text, false);
}

void error_line(std::string_view text) {
  Sink s = g_sink.load();
  if (s) s(text, true); else write_stdio(text, true);
}

}  // namespace tarvik::diag
