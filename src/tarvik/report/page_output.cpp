/*
 * Sorts out where a flight report is read from and where its page may be written, and does the
 * file work for both. source_of classifies the source and refuses an output that would replace it;
 * read_journals then loads a journals folder through read_whole_file. For the page,
 * descriptor_named is asked first and page_place only when no descriptor is named; the answer
 * leads to write_atomically, or to open_until and write_until, which work in slices so that the
 * caller can look at signals in between. Only the part-file counter and seed in write_atomically
 * outlive a call.
 */
#include "tarvik/report/page_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_writer.hpp"

namespace tarvik::logging::report {

namespace {

// Closes the descriptor however the scope is left, including by the Stopped that read_whole_file
// throws from its loop.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The folder and the last part of a path ("." and "/" where it has none).
std::pair<std::string, std::string> split_last(const std::string& path) {
  // "/a.html" splits into "/" and "a.html"; "logs/" gives "logs" and an empty last part.
  const std::size_t slash = path.find_last_of('/');
  return {slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash),
          slash == std::string::npos ? path : path.substr(slash + 1)};
}

// Follows every link, so it fails unless the whole path exists. errno stays as realpath set it,
// and page_place throws with it.
std::optional<std::string> resolved_path(const std::string& path) {
  char* whole = ::realpath(path.c_str(), nullptr);
  if (!whole) return std::nullopt;
  std::string out(whole);
  std::free(whole);
  return out;
}

// The root takes no second slash: "//x" would not match the "/x" that realpath gives, and
// canonical paths are compared as text.
std::string path_in(const std::string& dir, const std::string& last) { return (dir == "/" ? dir : dir + "/") + last; }

// Inode numbers are unique only within one device, so both must match; hard links to one file do.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool is_dsn(const std::string& s) {
  // A key counts only at the very start or after a space, so "myhost=x" is not taken for a DSN.
  if (s.starts_with("postgresql://") || s.starts_with("postgres://")) return true;
  // key=value form: "host=... dbname=..."
  for (const char* key : {"dbname=", "host=", "user=", "service="})
    if (s.starts_with(key) || s.find(std::string(" ") + key) != std::string::npos) return true;
  return false;
}

std::optional<std::string> read_whole_file(const std::string& path, const StopCheck& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};
  std::string bytes;
  struct stat st {};
  // A 3,000,000-byte file reserves 4,048,576 bytes: the read that finds its end starts at
  // 3,000,000 and still has a full piece of 1,048,576 to ask for. A file that grows meanwhile is
  // read whole too, at the cost of a reallocation.
  constexpr std::size_t kPiece = 1 << 20;
  // Room for the whole file and the last piece's read: the file is held once, never moved.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size) + kPiece);
  for (;;) {
    if (stop && stop()) throw Stopped{};
    const std::size_t at = bytes.size();
    bytes.resize(at + kPiece);
    const ssize_t n = ::read(fd, bytes.data() + at, kPiece);
    // Cuts the buffer back to what arrived; a failed read's -1 counts as 0 instead of becoming a
    // huge size.
    bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    // As the descriptor does not block, a FIFO with a writer but no data ends here with EAGAIN;
    // only a read of 0 bytes counts as the end.
    if (n < 0) return std::nullopt;
    return bytes;
  }
}

Source source_of(const std::string& src, const std::string* out) {
  struct stat st {};
  const bool there = ::stat(src.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) {
    if (out) refuse_overwriting_source(src, *out, true);
    return Source::journals;
  }
  // Something there that is neither folder nor regular file falls through and is judged by its
  // text alone.
  if (there && S_ISREG(st.st_mode)) {
    if (out) refuse_overwriting_source(src, *out, false);
    else if (is_file_of_descriptor(src, STDOUT_FILENO))
      throw ReportError("standard output is the source store itself: choose another output");
    return Source::sqlite;
  }
  if (!is_dsn(src)) throw ReportError("no such store file or journals folder: " + shown_path(src));
  if (!json::valid_utf8(src)) throw ReportError("the PostgreSQL DSN is not UTF-8 text");
  return Source::postgres;
}

Flight read_journals(const std::string& folder, std::vector<std::string> names, const std::optional<std::string>& run,
                     const StopCheck& stop) {
  // Byte order: "drone_10.jsonl" comes before "drone_2.jsonl", and the commands_ files come before
  // the drone_ ones.
  std::sort(names.begin(), names.end());
  JournalReader reader;
  // The callback holds a reference to `stop`, which is valid because the reader does not outlive
  // this call.
  reader.poll = [&stop] {
    if (stop && stop()) throw Stopped{};
  };
  for (const std::string& name : names) {
    const bool messages = name.starts_with("drone_");
    const bool calls = name.starts_with("commands_");
    if (!name.ends_with(".jsonl") || (!messages && !calls)) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // An entry that vanished since the listing, or a folder with a journal's name, is skipped; a
    // journal that is there but cannot be read is an error, so the report never silently lacks it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::optional<std::string> bytes = read_whole_file(path, stop);
    if (!bytes) throw ReportError("cannot read " + shown_path(path));
    if (messages) reader.add_message_file(name, *bytes);
    else reader.add_call_file(name, *bytes);
  }
  if (!reader.any_file) throw ReportError("no journals (drone_*.jsonl, commands_*.jsonl) in " + shown_path(folder));
  return reader.finish(run);
}

bool is_file_of_descriptor(const std::string& path, int fd) {
  struct stat a {}, b {};
  return ::stat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && same_file(a, b);
}

void write_atomically(const std::string& path, const std::string& text) {
  // The counter separates writers within the process; the process id and random seed separate
  // processes, even those in containers that share a folder and have equal ids.
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long seed = std::random_device{}();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[48];
    const int n = std::snprintf(suffix, sizeof suffix, ".%d-%llx.part", static_cast<int>(::getpid()), seed + counter.fetch_add(1));
    // The part file's name stays within NAME_MAX (255 bytes) however long the page's name is.
    const std::size_t slash = path.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    // With the suffix ".1234-1a2b3c4d.part" (19 bytes) 236 bytes remain, so a 250-byte page name
    // is cut to 236 and the part file's name is exactly 255 long.
    const std::size_t room = 255 - static_cast<std::size_t>(n);
    tmp = path.substr(0, base + std::min(room, path.size() - base)) + suffix;
    // O_EXCL makes sure the file is new and this writer's own. A taken name (EEXIST) is tried
    // again with the next counter value; another error ends the loop with its errno kept for the
    // throw.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw tarvik::OSError(errno, path);
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw tarvik::OSError(err, path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so a page whose close failed is not
  // renamed. The part file lies in the page's own folder, which lets rename swap it in as one
  // step.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw tarvik::OSError(err, path);
  }
}

std::optional<NamedDescriptor> descriptor_named(const std::string& out) {
  // At most nine digits: 999999999 fits an int, so the std::stoi calls below cannot overflow.
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string path = out;
  // The bound ends a circle of links, which then names no descriptor. For /dev/stdout linked to
  // /proc/self/fd/1, the second hop resolves the folder to /proc/1234/fd and finds descriptor 1 of
  // process 1234.
  for (int hop = 0; hop < 40; ++hop) {
    const auto [folder, last] = split_last(path);
    const std::optional<std::string> whole = resolved_path(folder);
    if (!whole) {
      // No /proc mounted: this process's descriptor folder by its name.
      if ((folder == "/proc/self/fd" || folder == "/dev/fd" || folder == "/proc/thread-self/fd") && digits(last))
        return NamedDescriptor{true, std::stoi(last)};
      return std::nullopt;
    }
    const std::string& dir = *whole;
    if (dir.starts_with("/proc/") && dir.ends_with("/fd") && digits(last)) {
      // The 9 is "/proc/" (6) plus "/fd" (3): "/proc/1234/task/5678/fd" leaves "1234/task/5678",
      // which splits into pid "1234" and task "/task/5678".
      std::string_view mid = std::string_view(dir).substr(6, dir.size() - 9);  // <pid> or <pid>/task/<tid>
      const std::string_view pid = mid.substr(0, mid.find('/'));
      const std::string_view task = mid.size() > pid.size() ? mid.substr(pid.size()) : std::string_view();
      const bool task_ok = task.empty() || (task.starts_with("/task/") && digits(task.substr(6)));
      if (digits(pid) && task_ok)
        return NamedDescriptor{std::stol(std::string(pid)) == static_cast<long>(::getpid()), std::stoi(last)};
    }
    const std::string here = path_in(dir, last);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    // A full buffer may hold a cut target, so it is not followed.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: "../dev/stdout" in /tmp becomes
    // "/tmp/../dev/stdout", resolved on the next hop.
    path = target.starts_with("/") ? target : path_in(dir, target);
  }
  return std::nullopt;
}

std::string canonical(const std::string& path) {
  // Works for a path that exists; otherwise only the folder is resolved and the last part is added
  // as written.
  if (std::optional<std::string> whole = resolved_path(path)) return *whole;
  const auto [folder, last] = split_last(path);
  const std::optional<std::string> dir = resolved_path(folder);
  return dir ? path_in(*dir, last) : std::string();
}

void refuse_overwriting_source(const std::string& src, const std::string& out, bool folder) {
  const std::string shown = shown_path(out);
  struct stat a {}, b {};
  if (::stat(src.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && same_file(a, b))
    throw ReportError("the output " + shown + " is the source itself: choose another output path");
  const std::string s = canonical(src), o = canonical(out);
  if (s.empty() || o.empty()) return;
  // The slash added to the prefix keeps /data/logs-old/a.html from counting as inside /data/logs.
  if (folder) {
    // A page may go into the folder, but never over a journal or another file of it (an
    // earlier page excepted).
    if (!o.starts_with(s == "/" ? s : s + "/")) return;
    const bool page = o.ends_with(".html") || o.ends_with(".htm");
    // A .jsonl name is refused even when no such file exists; another name that is not a page's is
    // refused only when something is there.
    if (o.ends_with(".jsonl") || (!page && ::lstat(o.c_str(), &b) == 0))
      throw ReportError("the output " + shown + " would replace a file of the journals folder it is made from: "
                        "choose another output path");
    return;
  }
  // Companions are compared by name because they may not exist yet: for /d/f.db, the output
  // /d/f.db-wal is refused either way.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (o == s + suffix)
      throw ReportError("the output " + shown + " would replace the source store" +
                        (*suffix ? std::string(" (its ") + suffix + " file)" : std::string()) +
                        ": choose another output path");
}

PagePlace page_place(const std::string& out) {
  struct stat st {};
  // lstat sees the link itself; the stat below refills `st`, so the later checks judge what the
  // link leads to.
  if (::lstat(out.c_str(), &st) != 0) {
    if (errno != ENOENT) throw tarvik::OSError(errno, out);
    return {PagePlace::file, out};
  }
  std::string target = out;
  if (S_ISLNK(st.st_mode)) {
    if (::stat(out.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ELOOP)
        throw ReportError("the output " + shown_path(out) + " is a symbolic link to nothing: choose another output path");
      throw tarvik::OSError(errno, out);
    }
    if (S_ISREG(st.st_mode)) {
      // Writing to the resolved target makes the rename replace that file and leaves the link in
      // place.
      std::optional<std::string> whole = resolved_path(out);
      if (!whole) throw tarvik::OSError(errno, out);
      target = std::move(*whole);
    }
  }
  if (S_ISREG(st.st_mode)) return {PagePlace::file, target};
  if (S_ISDIR(st.st_mode)) throw tarvik::OSError(EISDIR, out);
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
    throw ReportError("the output " + shown_path(out) +
                      " is neither a file, a FIFO nor a character device: choose another output path");
  return {PagePlace::stream, out};
}

int open_other_descriptor(const std::string& out) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) throw tarvik::OSError(errno, out);
  if (S_ISDIR(st.st_mode)) throw tarvik::OSError(EISDIR, out);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return -1;
  // Opening the path again gives a file offset of its own, starting at 0; O_APPEND is what puts
  // the page at the end.
  const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw tarvik::OSError(errno, out);
  return fd;
}

// `err` is set only on failure, so the caller starts it at 0. `rest` shrinks as bytes go out, and
// the next slice resumes from there.
bool write_until(diag::DescriptorOut& out, std::string_view& rest, WaitClock::time_point until, int& err) {
  while (!rest.empty()) {
    const long n = out.write_some(rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0) {
      err = errno;
      return true;
    }
    // Whole milliseconds, rounded down: with 0.4 ms left this is 0 and the slice ends without a
    // wait.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - WaitClock::now()).count();
    // The slice ended or a signal came: signals are looked at, then on.
    if (ms <= 0 || !out.wait_writable(static_cast<int>(ms))) return false;
  }
  return true;
}

bool open_until(const std::string& path, bool fifo, WaitClock::time_point until, int& fd, int& err) {
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    err = fd < 0 ? errno : 0;
    // Done when open, on an error other than ENXIO or EINTR, or on ENXIO from something that is
    // not a FIFO.
    if (fd >= 0 || (err != ENXIO && err != EINTR) || (err == ENXIO && !fifo)) return true;
    if (err == EINTR) return false;  // the signal's handler runs between slices
    // A FIFO nobody reads yet: look again soon.
    if (WaitClock::now() + std::chrono::milliseconds(20) >= until) return false;
    // Reached only when the full pause ends before `until`: a 100 ms slice tries at about 0, 20,
    // 40, 60 and 80 ms, then returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarvik::logging::report
