// The report's file rules without Python: reading a journal file whole, telling what an output
// path names (a descriptor, a new or regular file, a FIFO or device), refusing to write over
// the source, and the page written beside its place then renamed there. The binding adds the
// waits that hear Ctrl-C and the paths shown as Python decodes them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/report/store_flight.hpp"

namespace tarvik::logging::report {

// "postgresql://...", "postgres://..." or a key=value text with a connection key.
bool is_dsn(const std::string& s);

// The whole file, read in large pieces; `stop` is asked before each (Stopped when it says so).
// Opened without blocking: a FIFO put in the file's place never holds it. None: it could not be
// opened or read.
std::optional<std::string> read_whole_file(const std::string& path, const StopCheck& stop);

// What a report's source names: a journals folder, a SQLite store file, or a PostgreSQL DSN (a
// file or folder that is there wins over a text that also reads as one, "host=x.db"). Refuses
// (ReportError) a source that is none of them, and a page on `out` (null: standard output) that
// would replace the source.
enum class Source { journals, sqlite, postgres };
Source source_of(const std::string& src, const std::string* out);

// The flight of a journals folder (`run` as JournalReader::finish takes it) from the names of its
// entries: its drone_*.jsonl and commands_*.jsonl regular files, in name order, each read whole.
// ReportError when one cannot be read or none is there; Stopped when `stop` says so.
Flight read_journals(const std::string& folder, std::vector<std::string> names, const std::optional<std::string>& run,
                     const StopCheck& stop);

// Whether `path` (followed through links) is the file descriptor `fd` has open.
bool is_file_of_descriptor(const std::string& path, int fd);

// Writes the page beside its final place and renames it there: a failed write leaves nothing
// (tarvik::OSError naming `path`). Each writer has a part file of its own, so two writers of one
// page never mix their bytes.
void write_atomically(const std::string& path, const std::string& text);

// The descriptor a path names: /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N or any
// symbolic link into /proc/<pid>/fd (or a task's fd folder). The link chain is followed up to
// the /proc entry, never through it. `own`: the descriptor is this process's.
struct NamedDescriptor {
  bool own;
  int fd;
};
std::optional<NamedDescriptor> descriptor_named(const std::string& out);

// The canonical form of a path whose last part may not exist yet; empty when its folder is not there.
std::string canonical(const std::string& path);

// The page never replaces what it is made from: the store file (or a hard link to it, or its
// -wal/-shm/-journal companion) or a file inside the journals folder (`folder`). ReportError.
void refuse_overwriting_source(const std::string& src, const std::string& out, bool folder);

// Where a page whose path names no descriptor goes: a new name or a regular file (a symbolic
// link's target too) by the rename road (`file`: the path written); into a FIFO or a character
// device as it stands (`stream`). Anything else is refused (ReportError, tarvik::OSError).
struct PagePlace {
  enum Kind { file, stream } kind;
  std::string target;
};
PagePlace page_place(const std::string& out);

// The descriptor of another process a page goes to: a file gets it at its end (opened here,
// the descriptor returned), a FIFO or device as it comes (-1: the caller opens and waits).
int open_other_descriptor(const std::string& out);

// One slice of writing `rest` into `out` without blocking: true when done (all written, or
// `err` set to the errno of a failed write), false when `until` came or a signal did (`rest` is
// what is left).
bool write_until(diag::DescriptorOut& out, std::string_view& rest, WaitClock::time_point until, int& err);

// One slice of opening `path` for writing without blocking: true when done (`fd` open, or `err`
// an errno: a device with nothing behind it, ENXIO, fails at once), false when `until` came with a
// FIFO nobody reads yet (looked at again every 20 ms) or a signal did.
bool open_until(const std::string& path, bool fifo, WaitClock::time_point until, int& fd, int& err);

}  // namespace tarvik::logging::report
