/*
 * Errors and texts are brought into the form a journal record keeps. describe() masks class name
 * and message as one string, while journal_text() masks by the repr rules and then limits the
 * length. No mutable state is shared, so calls need no order.
 */
#include "tarvik/logging/journal/call_journal.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::logging::call_journal {

std::span<const char* const> default_excluded() {
  // Static, because the returned span only points at the array.
  static constexpr const char* kExcluded[] = {"get_position", "get_flight_data", "get_orientation",
                                              "get_battery",  "get_obstacles",   "get_state"};
  return kExcluded;
}

void check_prefix(const std::string& prefix) {
  // Two dots are refused anywhere, so "a..b" fails too; an empty prefix passes.
  if (prefix.find('/') != std::string::npos || prefix.find('\\') != std::string::npos ||
      prefix.find("..") != std::string::npos || prefix.find('\0') != std::string::npos)
    throw ValueError("prefix must not hold a path separator or '..': " + repr_str(prefix));
}

std::string masked_text(std::string text) {
  if (std::optional<std::string> m = secrets::masked_secrets(text)) return std::move(*m);
  return text;
}

std::string journal_text(std::string text) {
  // An error's text shows values by their repr: its escapes ("\\n") are read as what they stand
  // for, never as a value; an escaped quote is its quoted value's own (masked_repr_secrets).
  if (std::optional<std::string> m = secrets::masked_repr_secrets(text)) text = std::move(*m);
  // Measured in bytes after masking, since a secret cut in half might no longer be recognised.
  if (text.size() <= static_cast<std::size_t>(kTextBudget)) return text;
  // text[keep] is the first byte dropped. If a two-byte character starts at kTextBudget - 1, keep
  // moves back one and the character goes whole.
  std::size_t keep = static_cast<std::size_t>(kTextBudget);
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // a whole character
  text.resize(keep);
  return text + kBudgetMarker;
}

const char* error_class_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Key: return "KeyError";
    case ErrorKind::Overflow: return "OverflowError";
    case ErrorKind::Index: return "IndexError";
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::OS: return "OSError";
    case ErrorKind::Timeout: return "TimeoutError";
  }
  return "Error";
}

std::string describe(const Error& e) { return masked_text(std::string(error_class_name(e.kind())) + ": " + e.what()); }

double rounded_seconds(double secs) {
  char text[64];
  // Rounding as decimal text avoids the error of scaling by 10000: 1.23456 gives "1.2346", then
  // the nearest double.
  std::snprintf(text, sizeof text, "%.4f", secs);
  return std::strtod(text, nullptr);
}

}  // namespace tarvik::logging::call_journal
