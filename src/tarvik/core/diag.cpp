#include "tarvik/core/diag.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "tarvik/logging/secret_text.hpp"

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

namespace {
// Every line with the secrets it holds masked, as the journals write them.
void emit(std::string_view text, bool to_stderr) {
  std::optional<std::string> masked = logging::masked_secrets(text);
  if (masked) text = *masked;
  Sink s = g_sink.load();
  if (s) s(text, to_stderr); else write_stdio(text, to_stderr);
}
}  // namespace

void line(std::string_view text) { emit(text, false); }

void error_line(std::string_view text) { emit(text, true); }

}  // namespace tarvik::diag
