/*
 * Guards a fixed set of named values with one mutex. Readers and writers lock it, then find the
 * name by a linear scan; a name missing from the constructor's defaults throws KeyError and is not
 * added.
 */
#include "tarvik/core/live_values.hpp"

namespace tarvik {

LiveValues::LiveValues(std::initializer_list<std::pair<std::string, Value>> defaults) : values_(defaults) {}

// Takes no lock: callers already hold mutex_, which is not recursive.
std::size_t LiveValues::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < values_.size(); ++i)
    if (values_[i].first == name) return i;
  throw KeyError(Value(name));
}

Value LiveValues::get(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_[index_of(name)].second;
}

void LiveValues::set(std::string_view name, Value v) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[index_of(name)].second = std::move(v);
}

// unset runs while the mutex is held, so it must not call back into this object.
bool LiveValues::set_if(std::string_view name, Value v, bool (*unset)(const Value& current)) {
  std::lock_guard<std::mutex> lock(mutex_);
  Value& current = values_[index_of(name)].second;
  if (!unset(current)) return false;
  current = std::move(v);
  return true;
}

std::vector<std::string> LiveValues::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [n, v] : values_) out.push_back(n);
  return out;
}

bool LiveValues::has(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [n, v] : values_)
    if (n == name) return true;
  return false;
}

}  // namespace tarvik
