// Plain diagnostic lines ("print"-style output of the lower layers).
//
// No thread of the library but the line writer's (and its pipe calls', pipe_fill) ever waits on
// the program's output. A line a
// call says itself, on the caller's own Python thread, goes through sys.stdout as print() would
// (the binding's sink); every other line (the library's: its threads', and those said as the
// library's, see LibraryVoice) goes to the line writer: one thread per
// process with a bounded queue, which writes each line through the program's stream (the
// binding's road, waiting outside it for room) or, without one, to descriptor 1 or 2 without
// ever blocking on it. When the stream does not take the lines they wait in the queue; past the bound
// they are dropped and counted, and once the stream moves again one line says how many:
// "N library lines dropped: standard output did not take them".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik::diag {

// Writes one line (a newline is appended), with the secrets it holds masked
// (secrets::masked_secrets). With the Python binding loaded, a line of the caller's own thread
// goes through Python's sys.stdout on that thread (one that let go of the GIL: where the stream
// takes it at once), and every other line to the line writer.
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

using Sink = void (*)(std::string_view text, bool to_stderr);
// Installs the writer used by line(); nullptr restores the plain one (write_stdio).
void set_sink(Sink sink);
// Queues the line for the line writer (to descriptor 1, or 2 with `to_stderr`); never waits.
void write_stdio(std::string_view text, bool to_stderr);
// The same to descriptor `fd` at once, one line in one write where the system allows; waits for
// the descriptor (only for a caller that may wait: the caller's own thread, the GIL let go).
void write_fd(int fd, std::string_view text);

// The road of the line writer's thread through the program's own stream (the binding's): one
// line (with its newline) written as print() on a thread writes it. `stop` is set when the writer
// stops: a road that waits for its stream looks at it. descriptor: the stream cannot be had now
// (no interpreter, its end), the line goes to the descriptor; discarded: dropped unseen, as
// print() drops a line on a stream that is None; dropped: the stream refused it (counted).
enum class Through { written, descriptor, discarded, dropped };
using StreamRoad = Through (*)(std::string_view line, bool to_stderr, const std::atomic<bool>& stop);
// Installs the road (nullptr: every line to the descriptor). With a road, every queued line goes
// to the writer's thread: none is written on its caller's thread.
void set_stream_road(StreamRoad road);

// The line writer's bounds: lines and bytes waiting.
inline constexpr std::size_t kQueuedLines = 4096;
inline constexpr std::size_t kQueuedBytes = 1 << 20;

// Lines of a stream that was closed when the program started are dropped (as print() drops them
// with sys.stdout None): the descriptor may since name a file or socket of the program's own.
void drop_stream(bool to_stderr, bool drop);

enum class Drain { done, stalled, pending };
// Waits until `slice_end` for the queued lines to be written. done: nothing is waiting;
// stalled: lines wait and the stream took no byte for `stall`; pending: the slice ended first.
// A stream that took nothing before `since` counts as stalled only from `since` on.
Drain drain(std::chrono::steady_clock::time_point slice_end, std::chrono::milliseconds stall,
            std::chrono::steady_clock::time_point since = {});

// Stops the line writer for good without waiting for its queue: the lines still queued are
// dropped and counted, and one line per stream says how many ("N library lines dropped: ...",
// one attempt that never waits). finish() is a last short drain and then this.
void give_up();

// A child's ending before os._exit: the queued lines get up to a second (a stream that takes
// nothing for half of it counts as stalled), then what is still queued is given up in one line.
// Called without the GIL.
void drain_before_exit();

// Stops the line writer for good (the process is ending): the thread ends within a slice of its
// write (a tenth of a second) and is joined; later lines are written by their caller in one
// attempt that never waits, or dropped.
void finish();

// A pipe's size and the bytes waiting in it (F_GETPIPE_SZ, FIONREAD), looked at on a thread of
// the writer's: those calls take the pipe's lock, which another thread's splice() holds while it
// waits for its input. The asker waits at most `limit`; nothing when the look did not end by
// then, is refused (a look still stuck there), or `fd` is no pipe.
struct PipeFill {
  int size = 0;
  int queued = 0;
};
std::optional<PipeFill> pipe_fill(int fd, std::chrono::milliseconds limit);

// Counts a line dropped outside the writer (a Python stream whose own write failed); the next
// "N library lines dropped" line of that stream tells it.
void count_dropped(bool to_stderr);
struct WriterCounts {
  std::uint64_t written = 0;   // lines written whole
  std::uint64_t dropped = 0;   // lines dropped past the bound (or on a closed stream)
  std::size_t queued = 0;      // lines waiting now
  // Lines ever queued for the writer's thread, and how many of them it has done with (written,
  // discarded or dropped): the lines queued by a moment are out once `settled` reaches that
  // moment's `taken`, however many come later.
  std::uint64_t taken = 0;
  std::uint64_t settled = 0;
};
WriterCounts writer_counts();

}  // namespace tarvik::diag
