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
  // The link's halt count when the call that sends it began (TaskLink::call_halts); none: the
  // sending thread's call on the link, if any.
  std::optional<std::uint64_t> halts{};
};

}  // namespace tarvik::system
