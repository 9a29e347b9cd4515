// Errors raised by the C++ core with the meaning of the host's built-in exceptions.
// The binding layer turns each into the matching Python exception.
#pragma once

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

}  // namespace tarvik
