// One internal command: a SysCommand member and its parameters.
#pragma once

#include <cstdint>
#include <optional>

#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::system {

struct Command {
  SysCommand command{};
  Value data;  // a Map, or None when the command carries no parameters
  // The place of the call that sends it in the order of calls (core/call_order.hpp); none: the
  // sending thread's call.
  std::optional<std::uint64_t> place{};
};

}  // namespace tarvik::system
