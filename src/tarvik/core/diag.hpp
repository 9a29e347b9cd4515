// Plain diagnostic lines ("print"-style output of the lower layers).
//
// A line a call says itself, on the caller's own Python thread, goes where print() there goes
// (the binding's sink). Every other line (the library's: its threads', and those said as the
// library's, see LibraryVoice) goes to the line writer: one thread per process with a bounded
// queue, which writes whole lines to one descriptor (standard error, or the target set by
// set_target) without ever blocking on it. Past the bound lines are dropped and counted, and once
// the descriptor takes lines again one line says how many ("N library lines dropped: ...").
//
// The front (line() and the rest down to say()) is in diag.cpp; the line writer (say() and what
// follows it) in diag_writer.cpp, which the video runtime's module does not link: there say() is
// its entry's, which hands each line to the library's say_forwarded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::diag {

// Writes one line (a newline is appended), with the secrets it holds masked
// (secrets::masked_secrets).
void line(std::string_view text);
// Same for standard error.
void error_line(std::string_view text);
// A line whose parts from outside its caller masked as they came and then escaped
// (secrets::masked_escaped): written as it is, since masking the escaped text again would read
// an escape (backslash-n) as a value.
void masked_line(std::string_view text);

// Who prints: a line a call of the program says itself (its progress, its errors) is written on
// the calling thread; every other line (the drone's texts, telemetry and link messages, the
// guardian's, the stores' reports) is the library's and goes to the line writer, whichever
// thread said it. A library thread's lines are always the library's; on the program's thread,
// the lines said while a LibraryVoice lives (a call reading the drone's frames for the link) are.
class LibraryVoice {
 public:
  LibraryVoice() noexcept;
  ~LibraryVoice();
  LibraryVoice(const LibraryVoice&) = delete;
  LibraryVoice& operator=(const LibraryVoice&) = delete;
};
// True while a LibraryVoice lives on this thread.
bool library_voice() noexcept;
// A line of the library's whoever says it (to the line writer, never on the caller's stream).
void library_line(std::string_view text);
void library_error_line(std::string_view text);

// Where a masked line goes: a call's own to the sink (or kept, see KeptLines), the library's to
// the line writer; nowhere while the target is off.
void say(std::string_view masked_text, bool to_stderr);
// A line of another module of the library (the video runtime's), said as the library's when
// `library` (it was said on one of that module's threads, or under its LibraryVoice).
void say_forwarded(std::string_view masked_text, bool to_stderr, bool library);

// A call's own lines said on a thread that runs it for the program (an awaited call's thread),
// kept while this lives there and said later by the program's thread (say_kept), in order.
struct KeptLine {
  std::string text;  // masked
  bool to_stderr;
};
class KeptLines {
 public:
  KeptLines() noexcept;
  ~KeptLines();
  KeptLines(const KeptLines&) = delete;
  KeptLines& operator=(const KeptLines&) = delete;
  std::vector<KeptLine> take() noexcept;
  void add(std::string_view text, bool to_stderr);

 private:
  KeptLines* before_;
  std::vector<KeptLine> lines_;
};
// Says lines kept elsewhere as this thread's own.
void say_kept(const std::vector<KeptLine>& lines);

using Sink = void (*)(std::string_view text, bool to_stderr);
// Installs the writer of a call's own lines; nullptr: every line to the line writer.
void set_sink(Sink sink);
// Queues the line for the line writer; never waits.
void write_stdio(std::string_view text, bool to_stderr);

// Where the lines go. standard: a call's own lines through the sink, the writer's to descriptor
// 2; off: none anywhere; descriptor: every line to the writer, to `fd` (closed by the writer
// when it is replaced, if `owned`).
enum class Target { standard, off, descriptor };
void set_target(Target target, int fd = -1, bool owned = false);
Target target() noexcept;

// The line writer's bounds: lines and bytes waiting.
inline constexpr std::size_t kQueuedLines = 4096;
inline constexpr std::size_t kQueuedBytes = 1 << 20;

// The one writer of a standard descriptor (or any descriptor the program hands over): writes
// that never block a thread. A pipe or a terminal is written through a description of its own
// opened non-blocking (the program's own description stays as it is), a socket with
// MSG_DONTWAIT, a file or block device as it is, any other device after poll() in pieces. The
// descriptor is looked at before each write: the program may have put another file there. A
// reader gone is EPIPE, never SIGPIPE. Every write of the library to descriptors 1 and 2 goes
// through this (the line writer, a progress bar, the report's page, a signal handler's last line:
// no allocation, async-signal-safe calls only).
class DescriptorOut {
 public:
  explicit DescriptorOut(int fd) noexcept : fd_(fd) {}
  ~DescriptorOut() { close_own(); }
  DescriptorOut(const DescriptorOut&) = delete;
  DescriptorOut& operator=(const DescriptorOut&) = delete;

  // Bytes taken; 0: the descriptor takes nothing now; -1: it cannot be written (closed, an
  // error: errno says which).
  long write_some(const char* p, std::size_t n) noexcept;
  // Another descriptor from now on (its description of its own let go of); true: it changed.
  bool retarget(int fd) noexcept;
  // Waits at most `ms` for the descriptor to take bytes; false: the time ran out (or a signal came).
  bool wait_writable(int ms) const noexcept;
  // Lets go of the description of its own (it keeps a pipe open); made again at the next write.
  void close_own() noexcept;

 private:
  bool refresh() noexcept;
  int fd_;
  int own_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  unsigned kind_ = 0;
  bool known_ = false;
};

// One write of `text` to descriptor `fd` that never waits (DescriptorOut): the bytes taken, 0
// when it takes nothing now, -1 when it cannot be written (closed, an error). For output that is
// no line (a progress bar's frames, a signal handler's last line).
long write_now(int fd, std::string_view text) noexcept;

// Drops every library line (standard error was closed when the program started: the descriptor
// may since name a file or socket of the program's own).
void drop_library_lines(bool drop);

// Waits until `until` for the queued lines to be written (or the descriptor to take nothing for
// `stall`); true when nothing waits.
bool drain(std::chrono::steady_clock::time_point until, std::chrono::milliseconds stall);

// The process ends: the queued lines get up to 1 s (0.5 s while the descriptor takes nothing),
// then what is left is dropped, and their count is written in one attempt that never waits.
// Later lines are written by their caller once, never waiting. finish() runs at exit(); a child leaving through os._exit
// calls it itself.
void finish();

// Counts a line dropped outside the writer (a Python stream whose own write failed).
void count_dropped();
struct WriterCounts {
  std::uint64_t written = 0;   // lines written whole
  std::uint64_t dropped = 0;   // lines dropped past the bound (or on a closed descriptor)
  std::size_t queued = 0;      // lines waiting now
  // Lines ever queued, and how many of them the writer has done with (written or dropped): the
  // lines queued by a moment are out once `settled` reaches that moment's `taken`.
  std::uint64_t taken = 0;
  std::uint64_t settled = 0;
};
WriterCounts writer_counts();

}  // namespace tarvik::diag
