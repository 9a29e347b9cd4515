// One reply of the drone: its kind, its data and the wall-clock time it was taken in.
#pragma once

#include <string>

#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::system {

// Seconds since the Unix epoch from the real-time clock, with the fraction.
double wall_time();
// Local calendar time in the time zone in force now, "%Y-%m-%d %H:%M:%S", fraction dropped.
std::string local_time_text(double epoch_seconds);

struct State {
  SysState state{};
  Value data;
  double time = wall_time();
};

}  // namespace tarvik::system
