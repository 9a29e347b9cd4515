// Time-outs of waits, as callers give them: a number of seconds, or no limit.
#pragma once

#include <chrono>
#include <optional>

namespace tarvik {

// Seconds of one wait; nullopt waits without a limit.
using Seconds = std::optional<double>;

using WaitClock = std::chrono::steady_clock;

// A time-out is a number of seconds that is 0 or more; NaN and negative values are not.
inline bool timeout_valid(double seconds) noexcept { return seconds >= 0; }

// Waits longer than this have no practical end and are made without a limit, so that no
// deadline arithmetic can overflow the clock (infinity included).
inline constexpr double kUnlimitedSeconds = 1e9;

// The deadline of a wait of `seconds` begun at `start`; nullopt when the wait has no limit.
// `seconds` must be valid.
inline std::optional<WaitClock::time_point> deadline_after(Seconds seconds, WaitClock::time_point start) noexcept {
  if (!seconds || !(*seconds < kUnlimitedSeconds)) return std::nullopt;
  return start + std::chrono::duration_cast<WaitClock::duration>(std::chrono::duration<double>(*seconds));
}

inline std::optional<WaitClock::time_point> deadline_after(Seconds seconds) noexcept {
  return deadline_after(seconds, WaitClock::now());
}

}  // namespace tarvik
