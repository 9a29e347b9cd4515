// Errors raised by the C++ core with the meaning of the host's built-in exceptions.
// The binding layer turns each into the matching Python exception.
#pragma once

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvik {

enum class ErrorKind { Value, Type, Key, Overflow, Index, Runtime, OS, Timeout };

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

struct ValueError : Error {
  explicit ValueError(const std::string& m = {}) : Error(ErrorKind::Value, m) {}
};
struct TypeError : Error {
  explicit TypeError(const std::string& m) : Error(ErrorKind::Type, m) {}
};
// Integers that do not fit the target range; the host's OverflowError.
struct OverflowError : Error {
  explicit OverflowError(const std::string& m) : Error(ErrorKind::Overflow, m) {}
};
struct IndexError : Error {
  explicit IndexError(const std::string& m) : Error(ErrorKind::Index, m) {}
};
struct RuntimeError : Error {
  explicit RuntimeError(const std::string& m) : Error(ErrorKind::Runtime, m) {}
};

// A failed operating-system call: the host's OSError (with the subclass its errno selects).
// what() reads as the host prints such an error: "[Errno 111] Connection refused".
class OSError : public Error {
 public:
  explicit OSError(int code) : Error(ErrorKind::OS, text(code)), code_(code) {}
  // About a file: "[Errno 2] No such file or directory: 'name'", as the host names it.
  OSError(int code, std::string filename)
      : Error(ErrorKind::OS, text(code) + ": '" + filename + "'"), code_(code), filename_(std::move(filename)) {}
  int code() const noexcept { return code_; }
  const std::optional<std::string>& filename() const noexcept { return filename_; }
  static std::string strerror_text(int code) {
    char buf[256] = {};
    return pick(::strerror_r(code, buf, sizeof buf), buf);
  }

 private:
  // strerror_r returns the text (GNU) or a status with the text in buf (POSIX).
  static std::string pick(const char* text, const char*) { return text; }
  static std::string pick(int status, const char* buf) { return status == 0 ? buf : "Unknown error"; }
  static std::string text(int code) { return "[Errno " + std::to_string(code) + "] " + strerror_text(code); }
  int code_;
  std::optional<std::string> filename_;
};
// A blocking operation that outlasted its time-out: the host's TimeoutError.
struct TimeoutError : Error {
  explicit TimeoutError(const std::string& m = "timed out") : Error(ErrorKind::Timeout, m) {}
};

}  // namespace tarvik
