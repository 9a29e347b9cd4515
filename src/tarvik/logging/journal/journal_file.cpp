#include "tarvik/logging/journal/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::logging {
namespace {

std::atomic<bool> g_has_clock{false};
std::mutex g_clock_mu;
std::shared_ptr<const std::function<LocalTime()>> g_clock;

LocalTime system_now() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // localtime_r per record is the costly part: keep the last second's breakdown per thread.
  thread_local std::int64_t cached_secs = INT64_MIN;
  thread_local std::tm cached{};
  if (secs != cached_secs) {
    auto t = static_cast<std::time_t>(secs);
    ::localtime_r(&t, &cached);
    cached_secs = secs;
  }
  LocalTime lt;
  lt.date = {cached.tm_year + 1900, cached.tm_mon + 1, cached.tm_mday};
  lt.hour = cached.tm_hour;
  lt.minute = cached.tm_min;
  lt.second = cached.tm_sec;
  lt.microsecond = static_cast<int>(frac);
  return lt;
}

void put2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void put_date(std::string& out, const Date& d) {
  int y = d.year;
  out += static_cast<char>('0' + (y / 1000) % 10);
  out += static_cast<char>('0' + (y / 100) % 10);
  put2(out, y % 100);
  out += '-';
  put2(out, d.month);
  out += '-';
  put2(out, d.day);
}

std::string errno_message(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s ? s : "Unknown error";
}

}  // namespace

LocalTime now() {
  if (g_has_clock.load(std::memory_order_acquire)) {
    std::shared_ptr<const std::function<LocalTime()>> c;
    {
      std::lock_guard<std::mutex> lock(g_clock_mu);
      c = g_clock;
    }
    if (c) return (*c)();
  }
  return system_now();
}

void set_wall_clock(std::function<LocalTime()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  if (clock) g_clock = std::make_shared<const std::function<LocalTime()>>(std::move(clock));
  else g_clock.reset();
  g_has_clock.store(g_clock != nullptr, std::memory_order_release);
}

std::string iso_date(const Date& d) {
  std::string out;
  put_date(out, d);
  return out;
}

void append_iso_timestamp(std::string& out, const LocalTime& t) {
  put_date(out, t.date);
  out += 'T';
  put2(out, t.hour);
  out += ':';
  put2(out, t.minute);
  out += ':';
  put2(out, t.second);
  if (t.microsecond != 0) {
    out += '.';
    int us = t.microsecond;
    char digits[6];
    for (int i = 5; i >= 0; --i, us /= 10) digits[i] = static_cast<char>('0' + us % 10);
    out.append(digits, 6);
  }
}

std::string iso_timestamp(const LocalTime& t) {
  std::string out;
  append_iso_timestamp(out, t);
  return out;
}

std::string normalise_dir(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
  std::string out;
  out.reserve(path.size() + 1);
  // Exactly two leading slashes stay as they are; more collapse to one.
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  out.append(lead == 2 ? 2 : lead > 0 ? 1 : 0, '/');
  std::size_t i = lead;
  bool any = false;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (any) out.push_back('/');
    out.append(part.data(), part.size());
    any = true;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string os_error_text(int err, std::string_view path) {
  std::string out = "[Errno " + std::to_string(err) + "] " + errno_message(err);
  if (!path.empty()) out += ": " + repr_str(path);
  return out;
}

DailyFile::DailyFile(std::string tag, std::string dir, std::string stem)
    : tag_(std::move(tag)), dir_(normalise_dir(dir)), stem_(std::move(stem)) {}

DailyFile::~DailyFile() { close_locked(); }

std::string DailyFile::path_for(const Date& d) const {
  std::string p = dir_;
  if (p.empty() || p.back() != '/') p += '/';
  p += stem_;
  put_date(p, d);
  p += ".jsonl";
  return p;
}

void DailyFile::close_locked() noexcept {
  if (fd_ >= 0) ::close(fd_);  // a failing close is ignored: the file is forgotten all the same
  fd_ = -1;
  path_.clear();
}

namespace {
// The lines of a file's opening, said under the file's lock, are written once it is let go of:
// on the caller's thread they are its call's own (the connect's "Logging to"), which takes the
// GIL, never under a library lock. Declared before the lock, a SaidAfterLock says them after it.
thread_local std::vector<std::pair<bool, std::string>> t_said;

void said_after_lock(bool to_stderr, std::string line) { t_said.emplace_back(to_stderr, std::move(line)); }

class SaidAfterLock {
 public:
  SaidAfterLock() = default;
  SaidAfterLock(const SaidAfterLock&) = delete;
  SaidAfterLock& operator=(const SaidAfterLock&) = delete;
  ~SaidAfterLock() noexcept(false) {
    std::vector<std::pair<bool, std::string>> lines;
    lines.swap(t_said);
    for (const auto& [to_stderr, line] : lines) {
      try {
        if (to_stderr) diag::error_line(line); else diag::line(line);
      } catch (const ForcedUnwind&) {
        throw;  // a thread's forced unwind goes through
      } catch (...) {
      }
    }
  }
};
}  // namespace

bool DailyFile::make_dirs_locked() {
  struct stat st{};
  if (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // Each missing part in turn; a part that exists already is no failure.
  std::size_t at = dir_.starts_with("//") ? 2 : dir_.starts_with("/") ? 1 : 0;
  for (;;) {
    std::size_t slash = dir_.find('/', at);
    std::string part = dir_.substr(0, slash);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      said_after_lock(true, tag_ + "Cannot create log directory: " + os_error_text(errno, part));
      return false;
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    said_after_lock(true, tag_ + "Cannot create log directory: " + os_error_text(EEXIST, dir_));
    return false;
  }
  return true;
}

void DailyFile::rotate_locked(const Date& d) {
  close_locked();
  if (!make_dirs_locked()) return;
  std::string path = path_for(d);
  // Append only, owner-only permissions; a symbolic link or a special file in the file's place
  // is refused rather than followed or blocked on.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    said_after_lock(true, tag_ + "Cannot open log file: " + os_error_text(errno, path));
    return;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    said_after_lock(true, tag_ + "Cannot open log file: " + os_error_text(err, path));
    return;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  date_ = d;
  path_ = path;
  ++generation_;
  said_after_lock(false, tag_ + "Logging to " + path);
}

DailyFile::Outcome DailyFile::write_line(std::string_view line, const Date& today) {
  SaidAfterLock said;
  std::lock_guard<std::mutex> lock(mu_);
  if (date_ != today) rotate_locked(today);
  if (fd_ < 0) return Outcome::Dropped;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : ENOSPC;
    if (done > 0) {
      // Take back the part that went out, so that no half line runs into the next record.
      off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end < static_cast<off_t>(done) || ::ftruncate(fd_, end - static_cast<off_t>(done)) != 0) {
        ssize_t r = ::write(fd_, "\n", 1);
        (void)r;
      }
    }
    said_after_lock(true, tag_ + "Write error: " + os_error_text(err));
    return Outcome::Failed;
  }
  return Outcome::Written;
}

DailyFile::Outcome DailyFile::write_failed(std::string_view error_text, const Date& today) {
  SaidAfterLock said;
  std::lock_guard<std::mutex> lock(mu_);
  if (date_ != today) rotate_locked(today);
  if (fd_ < 0) return Outcome::Dropped;
  said_after_lock(true, tag_ + "Write error: " + std::string(error_text));
  return Outcome::Failed;
}

void DailyFile::rotate(const Date& d) {
  SaidAfterLock said;
  std::lock_guard<std::mutex> lock(mu_);
  rotate_locked(d);
}

void DailyFile::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;  // a date left by a failed change of file stays
  close_locked();
  date_.reset();
}

std::optional<Date> DailyFile::current_date() const {
  std::lock_guard<std::mutex> lock(mu_);
  return date_;
}

bool DailyFile::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

std::string DailyFile::open_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

std::uint64_t DailyFile::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

}  // namespace tarvik::logging
