// Plain diagnostic lines ("print"-style output of the lower layers).
#pragma once

#include <string_view>

namespace tarvik::diag {

// Writes one line (a newline is appended), with the secrets it holds masked
// (logging::masked_secrets). With the Python binding loaded, the line goes
// through Python's sys.stdout when the calling thread holds the GIL, and to the process's
// standard output otherwise.
void line(std::string_view text);
// Same for standard error.
void error_line(std::string_view text);

using Sink = void (*)(std::string_view text, bool to_stderr);
// Installs the writer used by line(); nullptr restores the plain stdio writer.
void set_sink(Sink sink);
// The plain stdio writer (locks, writes, flushes).
void write_stdio(std::string_view text, bool to_stderr);
// The same to descriptor `fd`, one line in one write where the system allows.
void write_fd(int fd, std::string_view text);

}  // namespace tarvik::diag
