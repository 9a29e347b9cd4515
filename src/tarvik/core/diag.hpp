// Plain diagnostic lines ("print"-style output of the lower layers).
//
// No thread of the library ever waits on the program's output. A line written where the caller's
// own Python thread holds the GIL goes through sys.stdout as print() would (the binding's sink);
// every other line (the library's own threads, a call that let go of the GIL) goes to the line
// writer: one thread per process with a bounded queue, writing to descriptor 1 or 2 without ever
// blocking on it. When the stream does not take the lines they wait in the queue; past the bound
// they are dropped and counted, and once the stream moves again one line says how many:
// "N library lines dropped: standard output did not take them".
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarvik::diag {

// Writes one line (a newline is appended), with the secrets it holds masked
// (secrets::masked_secrets). With the Python binding loaded, the line goes
// through Python's sys.stdout when the calling thread is the caller's own and holds the GIL,
// and to the line writer otherwise.
void line(std::string_view text);
// Same for standard error.
void error_line(std::string_view text);
// A line whose parts from outside its caller masked as they came and then escaped
// (secrets::masked_escaped): written as it is, since masking the escaped text again would read
// an escape (backslash-n) as a value.
void masked_line(std::string_view text);

using Sink = void (*)(std::string_view text, bool to_stderr);
// Installs the writer used by line(); nullptr restores the plain one (write_stdio).
void set_sink(Sink sink);
// Queues the line for the line writer (to descriptor 1, or 2 with `to_stderr`); never waits.
void write_stdio(std::string_view text, bool to_stderr);
// The same to descriptor `fd` at once, one line in one write where the system allows; waits for
// the descriptor (only for a caller that may wait: the caller's own thread, the GIL let go).
void write_fd(int fd, std::string_view text);

// Queues the line for the line writer held back for `hold`: the program's own thread may take
// it first (take_held) and write it through the program's stream, in order with what the program
// printed; past the hold (or once released) the writer writes it to the descriptor. Never waits.
void write_held(std::string_view text, bool to_stderr, std::chrono::milliseconds hold);
// The oldest queued line when it is held and `can[stream]`: taken out of the queue (`text` with
// its newline). A held line first in the queue whose stream cannot take it here is released to
// the writer at once with `release[stream]`, and stays held otherwise. False when there is none
// to take.
bool take_held(const bool can[2], const bool release[2], std::string& text, bool& to_stderr);
// The held lines stay held for `hold` more (the program's thread saw its stream take nothing now).
void extend_held(std::chrono::milliseconds hold);
// A taken line was written (through the program's stream): counted; the text of the "N library
// lines dropped" line that is now due for that stream (with its newline), or empty.
std::string held_written(bool to_stderr);
// Whether the oldest queued line is held (cheap: nothing to take otherwise).
bool held_first();
// Every held line goes to the writer now.
void release_held();

// The line writer's bounds: lines and bytes waiting.
inline constexpr std::size_t kQueuedLines = 1024;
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

// Called (outside the writer's lock, on any thread, maybe without the GIL) when a process first
// queues a line it could not write at once: the binding arms a forked child's ending there.
// It returns false when it could not act now: the next queued line calls it again.
using QueueHook = bool (*)();
void set_queue_hook(QueueHook hook);

// Stops the line writer for good (the process is ending): the thread ends within a slice of its
// write (a tenth of a second) and is joined; later lines are written by their caller in one
// attempt that never waits, or dropped.
void finish();

// Counts a line dropped outside the writer (a Python stream whose own write failed); the next
// "N library lines dropped" line of that stream tells it.
void count_dropped(bool to_stderr);
// Queues the "N library lines dropped" line of that stream now when lines were dropped since the
// last one (a stream object that took none of them: the line writer writes it to the descriptor).
void tell_dropped(bool to_stderr);

struct WriterCounts {
  std::uint64_t written = 0;   // lines written whole
  std::uint64_t dropped = 0;   // lines dropped past the bound (or on a closed stream)
  std::size_t queued = 0;      // lines waiting now
};
WriterCounts writer_counts();

}  // namespace tarvik::diag
