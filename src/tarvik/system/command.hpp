// One internal command: a SysCommand member and its parameters.
#pragma once

#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::system {

struct Command {
  SysCommand command{};
  Value data;  // a Map, or None when the command carries no parameters
};

}  // namespace tarvik::system
