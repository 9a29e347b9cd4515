// The call journal's rules that need no Python (CommandLogger's binding walks the values): the
// methods left out by default, the file prefix's check, the limits a record's values share and
// their markers, error texts masked and cut to those limits, and the elapsed time's rounding.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_writer.hpp"

namespace tarvik::logging::call_journal {

inline constexpr std::string_view kTag = "[CommandLogger] ";
// The facade's reading calls, left out when no exclude_methods is given.
std::span<const char* const> default_excluded();
// A file prefix holds no path separator, '..' or NUL (tarvik::ValueError otherwise).
void check_prefix(const std::string& prefix);

// What a value's walk writes for a cycle, a nesting past the limit and what the budget leaves out.
inline constexpr const char* kCycleMarker = "<cycle>";
inline constexpr const char* kDepthMarker = "<nested too deeply>";
inline constexpr const char* kBudgetMarker = "<more than the journal keeps>";
// A value's walk visits at most this many parts and copies at most this many characters of text;
// past that each part left is written as kBudgetMarker (a shared part is walked each time it
// occurs, so a small object graph can stand for an enormous tree).
inline constexpr long kNodeBudget = 20000;
inline constexpr long kTextBudget = 4L << 20;
// Values nest inside the record's own objects ("args" of the record), which the writer counts.
inline constexpr int kValueDepth = json::kMaxDepth - 3;

// A text with the secrets it holds masked (error texts, exception messages).
std::string masked_text(std::string text);
// An error's text as a record keeps it: values shown by their repr masked as such, cut to
// kTextBudget (at a whole character) with kBudgetMarker after it.
std::string journal_text(std::string text);
// The host's class name of a library error's kind ("ValueError"), and "<name>: <text>" masked.
const char* error_class_name(ErrorKind kind);
std::string describe(const Error& e);
// round(secs, 4) as the host computes it (the correctly rounded decimal, ties to even), for a
// steady-clock duration (finite, not negative).
double rounded_seconds(double secs);

}  // namespace tarvik::logging::call_journal
