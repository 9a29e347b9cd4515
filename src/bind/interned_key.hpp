// Dictionary keys named in C++ tables, as interned Python strings made once and kept for the
// process's life (released at exit they would be dropped after finalisation).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvik::bind {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A borrowed reference to the interned string `key` (GIL held).
inline PyObject* interned_key(std::string_view key) {
  static auto* keys = new std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>();
  auto it = keys->find(key);
  if (it != keys->end()) return it->second;
  PyObject* k = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
  if (!k) throw pybind11::error_already_set();
  PyUnicode_InternInPlace(&k);
  keys->emplace(std::string(key), k);
  return k;
}

}  // namespace tarvik::bind
