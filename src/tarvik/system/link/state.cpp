/*
 * Reads the real-time clock as fractional seconds and formats such a value as local calendar text.
 */
#include "tarvik/system/link/state.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

namespace tarvik::system {

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(double epoch_seconds) {
  ::tzset();  // honour a time zone changed since the last call
  // floor rounds down where a bare cast rounds toward zero: -0.5 gives -1, not 0.
  auto secs = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace tarvik::system
