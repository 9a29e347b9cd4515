// Field names looked up by a keyword's hash: a keyword made at run time (json.loads, a database
// row, an f-string) is found in one probe, as an interned one is, whatever the field count.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

namespace tarvik::bind {

class NameIndex {
 public:
  // The names (exact str objects the caller keeps alive), their index their place.
  void assign(const std::vector<PyObject*>& names) {
    count_ = names.size();
    std::size_t size = 8;
    while (size < 2 * count_) size *= 2;
    table_.assign(size, Entry{});
    for (std::size_t i = 0; i < count_; ++i) {
      Py_hash_t h = PyUnicode_Type.tp_hash(names[i]);
      if (h == -1) {
        PyErr_Clear();
        continue;  // never for a str
      }
      std::size_t at = static_cast<std::size_t>(h) & (size - 1);
      while (table_[at].name) {
        if (PyUnicode_Compare(table_[at].name, names[i]) == 0) break;  // a name twice: the first wins
        at = (at + 1) & (size - 1);
      }
      if (!table_[at].name) table_[at] = Entry{h, names[i], static_cast<Py_ssize_t>(i)};
    }
  }

  std::size_t count() const noexcept { return count_; }

  // The place of `key` (a str, or a subclass compared as its text); -1: none.
  Py_ssize_t find(PyObject* key) const {
    if (table_.empty() || !PyUnicode_Check(key)) return -1;
    // A str caches its hash; a subclass's own __hash__ does not count.
    Py_hash_t h = PyUnicode_Type.tp_hash(key);
    if (h == -1) {
      PyErr_Clear();
      return -1;
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
      const Entry& e = table_[at];
      if (!e.name) return -1;
      if (e.name == key) return e.index;
      if (e.hash == h && PyUnicode_GET_LENGTH(e.name) == PyUnicode_GET_LENGTH(key) &&
          PyUnicode_Compare(e.name, key) == 0)
        return e.index;
    }
  }

  // The place of `key` as a dict of keywords finds it: an exact str by its text, a subclass by
  // its own __hash__ and __eq__ (as dict lookups compare it). -1: none; -2: its hash or
  // comparison raised (the error set).
  Py_ssize_t find_as_dict_key(PyObject* key) const {
    if (PyUnicode_CheckExact(key)) return find(key);
    if (table_.empty() || !PyUnicode_Check(key)) return -1;
    Py_hash_t h = PyObject_Hash(key);
    if (h == -1) return -2;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
      const Entry& e = table_[at];
      if (!e.name) return -1;
      if (e.hash != h) continue;
      const Py_ssize_t index = e.index;
      int same = PyObject_RichCompareBool(key, e.name, Py_EQ);
      if (same < 0) return -2;
      if (same) return index;
    }
  }

 private:
  struct Entry {
    Py_hash_t hash = 0;
    PyObject* name = nullptr;
    Py_ssize_t index = -1;
  };
  std::vector<Entry> table_;
  std::size_t count_ = 0;
};

}  // namespace tarvik::bind
