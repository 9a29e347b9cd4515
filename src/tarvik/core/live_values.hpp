// A set of named process-wide values that C++ threads and Python share: module values that
// Python reads and rewrites as module attributes, while C++ code reads and writes the same
// storage. Every read sees the latest write from either side.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/core/value.hpp"

namespace tarvik {

class LiveValues {
 public:
  // Names keep their declaration order.
  LiveValues(std::initializer_list<std::pair<std::string, Value>> defaults);

  Value get(std::string_view name) const;
  void set(std::string_view name, Value v);
  // Sets the value only while `unset(current)` holds, in one step; true when it was set.
  bool set_if(std::string_view name, Value v, bool (*unset)(const Value& current));
  std::vector<std::string> names() const;
  bool has(std::string_view name) const;

 private:
  std::size_t index_of(std::string_view name) const;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> values_;
};

}  // namespace tarvik
