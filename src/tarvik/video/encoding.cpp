#include "tarvik/video/encoding.hpp"

#include <cmath>

#include "tarvik/core/errors.hpp"

namespace tarvik::video {

namespace {

using Wide = __int128;

}  // namespace

Rational limit_denominator(double value, long long max_den) {
  if (std::isnan(value)) throw ValueError("cannot convert NaN to integer ratio");
  if (std::isinf(value)) throw OverflowError("cannot convert Infinity to integer ratio");
  if (max_den < 1) throw ValueError("max_den should be at least 1");
  int exp = 0;
  double mant = std::frexp(value, &exp);  // value = mant * 2^exp, 0.5 <= |mant| < 1
  long long m = static_cast<long long>(std::ldexp(mant, 53));
  exp -= 53;
  // value = m * 2^exp exactly. Integers need no fraction.
  if (exp >= 0) {
    if (exp > 9) throw OverflowError("frame rate too large");
    return {m << exp, 1};
  }
  if (-exp > 110) return {0, 1};  // far below 1/max_den
  bool negative = m < 0;
  Wide n = negative ? -Wide(m) : Wide(m), d = Wide(1) << (-exp);
  while (d > 1 && n % 2 == 0) {
    n /= 2;
    d /= 2;
  }
  auto result = [negative](Wide num, Wide den) {
    return Rational{static_cast<long long>(negative ? -num : num), static_cast<long long>(den)};
  };
  if (d <= max_den) return result(n, d);
  // Continued fractions, as the host's Fraction.limit_denominator does.
  const Wide denominator = d;
  Wide p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  for (;;) {
    Wide a = n / d;
    Wide q2 = q0 + a * q1;
    if (q2 > max_den) break;
    Wide p2 = p0 + a * p1;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    Wide r = n - a * d;
    n = d;
    d = r;
  }
  Wide k = (max_den - q0) / q1;
  // The nearer of the two bounds; on a tie, p1/q1.
  if (2 * d * (q0 + k * q1) <= denominator) return result(p1, q1);
  return result(p0 + k * p1, q0 + k * q1);
}

bool is_h264_name(const std::string& codec) { return codec == "libx264" || codec == "h264"; }

}  // namespace tarvik::video
