// The daily file layer of the two JSON Lines journals: one file per local calendar day in a
// directory, opened for appending (created with mode 0600) when the first record of a day is
// written, one line per record written whole in one call, and the printed lines of the layer
// ("<tag>Logging to ...", "<tag>Write error: ...", ...). Thread-safe: one lock per object around
// the date test, the change of file, the write and close. Nothing here touches Python.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/core/secret_text.hpp"

namespace tarvik::logging {

struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// A local wall-clock reading, broken down.
struct LocalTime {
  Date date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// The local wall clock (or the clock installed by set_wall_clock).
LocalTime now();
// Replaces the wall clock of every journal, for tests; an empty function restores the system's.
void set_wall_clock(std::function<LocalTime()> clock);

// "2025-03-07".
std::string iso_date(const Date& d);
// "2025-03-04T09:30:12.504211", or "2025-03-04T09:30:12" when the microseconds are 0.
void append_iso_timestamp(std::string& out, const LocalTime& t);
std::string iso_timestamp(const LocalTime& t);

// A path text the way the host's path objects print it: repeated "/" collapsed, "." parts and a
// trailing "/" dropped, "" as ".". ValueError for an embedded NUL.
std::string normalise_dir(std::string_view path);

// "[Errno 13] Permission denied: 'logs/x.jsonl'" (the path part only when one is given).
std::string os_error_text(int err, std::string_view path = {});

class DailyFile {
 public:
  // tag: "[FileLogger] "; stem: "drone_" or "<prefix>_"; the file of a day is
  // <dir>/<stem><YYYY-MM-DD>.jsonl. Touches no file.
  DailyFile(std::string tag, std::string dir, std::string stem);
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  enum class Outcome { Written, Dropped, Failed };

  // Appends one line (`line` must end with "\n") to the file of `today`, changing file first
  // when the date differs from the open file's. Dropped when no file could be opened (the
  // change of file printed its own line); Failed when the write failed (one "Write error" line;
  // nothing of the line stays in the file).
  Outcome write_line(std::string_view line, const Date& today);
  Outcome write_line(std::string_view line) { return write_line(line, now().date); }
  // A record whose text could not be made: the same steps as write_line up to the write, then
  // the "Write error" line with `error_text` when a file is open.
  Outcome write_failed(std::string_view error_text, const Date& today);

  // Closes the current file and opens the file of `d`, under the lock.
  void rotate(const Date& d);
  // Closes the current file, if any; a later write opens the day's file again.
  void close();

  const std::string& dir() const noexcept { return dir_; }
  const std::string& tag() const noexcept { return tag_; }
  std::string path_for(const Date& d) const;
  std::optional<Date> current_date() const;
  bool is_open() const;
  // Path of the open file ("" when none) and a number that changes with every open.
  std::string open_path() const;
  std::uint64_t generation() const;

 private:
  void rotate_locked(const Date& d);
  bool make_dirs_locked();
  void close_locked() noexcept;

  const std::string tag_;
  const std::string dir_;
  const std::string stem_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::optional<Date> date_;
  std::string path_;
  std::uint64_t generation_ = 0;
};

// The name rules live with the masker in the core (tarvik/core/secret_text.hpp).
using secrets::about_secret;
using secrets::is_secret_name;
using secrets::is_sequence_token;
using secrets::kRedacted;
using secrets::plain_about;

}  // namespace tarvik::logging
