/*
 * Converts between calendar fields, ISO-8601 text and microsecond counts. Pure calendar arithmetic
 * rests on days_from_civil and civil_from_days, which calendar_us and from_calendar_us extend down
 * to microseconds with no zone involved. The zone enters only through localtime_r: utc_us_to_local
 * asks it directly, and local_to_utc_us inverts it by trying candidate moments. When the C library
 * cannot place a time, both read it as UTC.
 */
#include "tarvik/logging/journal/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <optional>

namespace tarvik::logging {

namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kUsPerDay = 86'400 * kUsPerSecond;

// Rounds toward minus infinity, where plain division rounds toward zero: -1 over 1000000 gives -1,
// not 0. Moments before 1970 need this to keep a remainder that is not negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at pos; out is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The month must be 1 to 12, as it indexes the table. By the century rule 1900 is no leap year and
// 2000 is.
int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

CivilTime local_now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  int offset = 0;
  return utc_us_to_local(us, offset);
}

std::string iso_text(const CivilTime& t, std::optional<std::int64_t> offset_us) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (offset_us) {
    std::int64_t off = *offset_us;
    char sign = off < 0 ? '-' : '+';
    // The sign is kept apart and the rest works on the magnitude, so -19800 seconds prints as
    // "-05:30".
    if (off < 0) off = -off;
    std::int64_t us = off % kUsPerSecond;
    std::int64_t secs = off / kUsPerSecond;
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60));
    out.append(buf, static_cast<std::size_t>(n));
    // A fraction needs seconds in front of it, so ":00" is printed when only the microseconds are
    // not zero.
    if (secs % 60 != 0 || us != 0) {
      n = std::snprintf(buf, sizeof buf, ":%02lld", static_cast<long long>(secs % 60));
      out.append(buf, static_cast<std::size_t>(n));
      if (us != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  return out;
}

std::optional<IsoTime> parse_iso(std::string_view s) {
  IsoTime r;
  CivilTime& t = r.time;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) ||
      !digits(s, 11, 2, t.hour) || !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second))
    return std::nullopt;
  // The month range is tested before days_in_month uses the month as an index. A second of 60 is
  // refused.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    int us = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 6) us = us * 10 + (s[pos++] - '0');
    std::size_t n = pos - start;
    // Three digits are scaled up, so ".123" becomes 123000 microseconds. A seventh digit is left
    // unread and then fails the test for a sign.
    if (n != 3 && n != 6) return std::nullopt;
    for (; n < 6; ++n) us *= 10;
    t.microsecond = us;
  }
  if (pos == s.size()) return r;
  if (s[pos] == 'Z' && pos + 1 == s.size()) {
    r.offset_us = 0;
    return r;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  std::int64_t sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int hh = 0, mm = 0, ss = 0, us = 0;
  if (!digits(s, pos, 2, hh) || s.size() < pos + 5 || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mm))
    return std::nullopt;
  pos += 5;
  if (pos < s.size()) {
    if (s[pos] != ':' || !digits(s, pos + 1, 2, ss)) return std::nullopt;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.' || !digits(s, pos + 1, 6, us) || pos + 7 != s.size()) return std::nullopt;
      pos += 7;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  r.offset_us = sign * ((hh * 3600LL + mm * 60LL + ss) * kUsPerSecond + us);
  return r;
}

// Howard Hinnant's days-from-civil algorithm.
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

std::int64_t calendar_us(const CivilTime& t) {
  return days_from_civil(t.year, t.month, t.day) * kUsPerDay +
         ((t.hour * 60LL + t.minute) * 60LL + t.second) * kUsPerSecond + t.microsecond;
}

CivilTime from_calendar_us(std::int64_t us) {
  CivilTime t;
  // One microsecond before the epoch falls on day -1 with 86399999999 left over, which reads as
  // 1969-12-31 23:59:59.999999.
  std::int64_t days = floor_div(us, kUsPerDay);
  std::int64_t rest = us - days * kUsPerDay;
  civil_from_days(days, t.year, t.month, t.day);
  t.microsecond = static_cast<int>(rest % kUsPerSecond);
  std::int64_t secs = rest / kUsPerSecond;
  t.second = static_cast<int>(secs % 60);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.hour = static_cast<int>(secs / 3600);
  return t;
}

namespace {

// The local calendar's seconds at the moment `u` (seconds since the epoch).
std::optional<std::int64_t> local_seconds(std::int64_t u) {
  std::time_t tt = static_cast<std::time_t>(u);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return u + tm.tm_gmtoff;
}

// Solves local_seconds(u) == t for u, choosing by `fold` where there are two or no solutions.
std::optional<std::int64_t> local_to_utc_seconds(std::int64_t t, int fold) {
  constexpr std::int64_t kMaxFold = 86'400;
  // t is a local reading, but taking it as a moment gives a first guess at the offset. With a
  // steady +3600 and t = 7200, a is 3600 and u1 is 3600, which reads back as 7200.
  auto lt = local_seconds(t);
  if (!lt) return std::nullopt;
  std::int64_t a = *lt - t;
  std::int64_t u1 = t - a;
  auto t1 = local_seconds(u1);
  if (!t1) return std::nullopt;
  std::int64_t b;
  if (*t1 == t) {
    // One solution; the other offset, if any, is looked for on the fold's side.
    std::int64_t u2 = fold ? u1 + kMaxFold : u1 - kMaxFold;
    auto l2 = local_seconds(u2);
    if (!l2) return std::nullopt;
    b = *l2 - u2;
    // The offset a day away is the same, so there is no second reading to choose. When the clock
    // has gone back from +7200 to +3600, fold 0 finds b = 7200 here and goes on to the earlier
    // pass.
    if (a == b) return u1;
  } else {
    b = *t1 - u1;
  }
  std::int64_t u2 = t - b;
  auto t2 = local_seconds(u2);
  if (!t2) return std::nullopt;
  if (*t2 == t) return u2;
  if (*t1 == t) return u1;
  // Suppose the offset goes from +3600 to +7200 at moment 0 and t is 5400. The candidates are
  // -1800 and 1800; fold 0 takes 1800, which uses the offset from before the gap.
  return fold ? std::min(u1, u2) : std::max(u1, u2);  // in a gap
}

}  // namespace

std::int64_t local_to_utc_us(const CivilTime& t, int fold) {
  std::int64_t cal = calendar_us(t);
  std::int64_t secs = floor_div(cal, kUsPerSecond);
  auto u = local_to_utc_seconds(secs, fold);
  // Outside what the C library can place: read the time as UTC.
  if (!u) return cal;
  // The zone search works in whole seconds; the part cut off by floor_div is never negative and is
  // added back.
  return *u * kUsPerSecond + (cal - secs * kUsPerSecond);
}

std::int64_t utc_now_us() {
  auto now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

CivilTime utc_us_to_local(std::int64_t us, int& offset_s) {
  std::int64_t secs = floor_div(us, kUsPerSecond);
  int micro = static_cast<int>(us - secs * kUsPerSecond);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) {
    offset_s = 0;
    CivilTime t = from_calendar_us(us);
    return t;
  }
  offset_s = static_cast<int>(tm.tm_gmtoff);
  CivilTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // The C library may report second 60 for a leap second, which parse_iso would refuse.
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.microsecond = micro;
  return t;
}

}  // namespace tarvik::logging
