// Calendar times of the session stores: the host's local wall clock, the ISO-8601 text the
// SQLite store keeps (the host's isoformat), and moments as microseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::logging {

struct CivilTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;

  bool operator==(const CivilTime&) const = default;
};

// A calendar time with the UTC offset it carries, if any.
struct IsoTime {
  CivilTime time;
  std::optional<std::int64_t> offset_us;
};

// The local wall-clock date and time now, with no zone.
CivilTime local_now();

// date, "T", HH:MM:SS, ".ffffff" only when the microseconds are not zero, then the offset
// (+HH:MM, with :SS and .ffffff when present) only when there is one.
std::string iso_text(const CivilTime& t, std::optional<std::int64_t> offset_us = std::nullopt);

// Parses the texts iso_text makes, also with a blank for "T", fewer fraction digits, "Z" and
// offsets without minutes. Anything else gives nullopt (the caller may try a wider parser).
std::optional<IsoTime> parse_iso(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);

// Microseconds since 1970-01-01 00:00 of the zone-less calendar.
std::int64_t calendar_us(const CivilTime& t);
CivilTime from_calendar_us(std::int64_t us);

// The moment (µs since the epoch, UTC) of a zone-less local time, read as the host's local
// time as the host's datetime reads it: in a repeated hour `fold` 0 is the first pass and 1
// the second; a time in a gap is read with the offset from before it (fold 0) or after it.
std::int64_t local_to_utc_us(const CivilTime& t, int fold = 0);
// Now, as µs since the epoch (UTC).
std::int64_t utc_now_us();
// The local calendar time of a moment and the local UTC offset then, in seconds.
CivilTime utc_us_to_local(std::int64_t us, int& offset_s);

}  // namespace tarvik::logging
