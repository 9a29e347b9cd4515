#include "tarvik/core/diag.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "tarvik/logging/secret_text.hpp"

namespace tarvik::diag {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::mutex g_stdio_mutex;  // keeps lines whole

// A thread of the parent may have been inside a write at the fork (a full pipe can hold it there
// for good): the child starts with the lock free.
void reset_in_child() noexcept { new (&g_stdio_mutex) std::mutex(); }
const int g_fork_handler = pthread_atfork(nullptr, nullptr, &reset_in_child);
}  // namespace

// Straight to the descriptor, without stdio's stream lock (which a forked child may also have
// inherited taken).
void write_fd(int fd, std::string_view text) {
  (void)g_fork_handler;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard<std::mutex> lock(g_stdio_mutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stdio(std::string_view text, bool to_stderr) { write_fd(to_stderr ? STDERR_FILENO : STDOUT_FILENO, text); }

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
