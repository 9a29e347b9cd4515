// A dynamic value for command parameters and reply data, read and written on C++ threads
// without the GIL. It follows the host's semantics where callers rely on them: int()
// conversion, truthiness, bit operations that refuse floats, key errors, repr texts and
// type names. Integers outside the signed 64-bit range are kept (as decimal text) and are
// reported as range errors when a caller needs a machine integer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik/core/errors.hpp"

namespace tarvik {

class Value;
class Map;
using List = std::vector<Value>;

// KeyError carries the missing key; its text is the key's repr, as the host prints it.
class KeyError : public Error {
 public:
  explicit KeyError(const Value& key);
  const Value& key() const noexcept { return *key_; }

 private:
  std::shared_ptr<const Value> key_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { None, Bool, Int, BigInt, Float, Str, Bytes, Map, List };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(Str{std::move(s)}) {}
  Value(std::string_view s) : v_(Str{std::string(s)}) {}
  Value(const char* s) : v_(Str{std::string(s)}) {}
  Value(Map m);
  Value(List l);

  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept = default;
  ~Value();

  static Value bytes(std::string data);
  // An integer given as decimal text (optional sign); normalised to a machine integer when
  // it fits in 64 bits.
  static Value integer_text(std::string_view decimal);
  static Value map(std::initializer_list<std::pair<Value, Value>> items = {});
  static Value list(std::initializer_list<Value> items = {});

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The host's type name: "NoneType", "bool", "int", "float", "str", "bytes", "dict", "list".
  const char* type_name() const noexcept;

  bool is_none() const noexcept { return kind() == Kind::None; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  // True for every integer, bools included (a bool is an int in the host).
  bool is_int() const noexcept { return kind() == Kind::Int || kind() == Kind::BigInt || kind() == Kind::Bool; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_str() const noexcept { return kind() == Kind::Str; }
  bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
  bool is_map() const noexcept { return kind() == Kind::Map; }
  bool is_list() const noexcept { return kind() == Kind::List; }

  // The host's truth test.
  bool truthy() const noexcept;

  // Exact accessors: no conversion beyond what the host does implicitly (bool is an int,
  // an int is accepted where a float is read). TypeError otherwise; OverflowError for an
  // integer outside the asked range.
  bool as_bool() const;
  std::int64_t as_int() const;
  std::uint64_t as_uint64() const;
  double as_float() const;
  const std::string& as_str() const;
  const std::string& as_bytes() const;
  const Map& as_map() const;
  Map& as_map();
  const List& as_list() const;
  List& as_list();
  // Decimal text of any integer, big ones included.
  std::string int_text() const;

  // The host's int(x): truncates floats, parses text and bytes, refuses the rest.
  Value to_int() const;
  std::int64_t to_int64() const { return to_int().as_int(); }
  // The host's float(x).
  double to_float() const;

  // Mapping access (the value must be a map; TypeError otherwise).
  const Value& at(const Value& key) const;  // KeyError when absent
  const Value* find(const Value& key) const noexcept;
  Value* find(const Value& key) noexcept;
  Value get(const Value& key, Value fallback = Value()) const;
  void set(const Value& key, Value v);
  bool contains(const Value& key) const noexcept { return find(key) != nullptr; }

  // The host's repr() and str() texts.
  std::string repr() const;
  std::string str() const;
  // The repr with every text and byte string masked as it came, before it is escaped: the form
  // of a value in a text that leaves the process (an error text).
  std::string shown() const;

  // Equality as the host compares: 1 == 1.0 == True; containers element-wise.
  friend bool operator==(const Value& a, const Value& b) noexcept;
  friend bool operator!=(const Value& a, const Value& b) noexcept { return !(a == b); }

 private:
  std::string repr_of(bool masked) const;
  struct Str { std::string s; };
  struct Bytes { std::string s; };
  struct Big { std::string digits; };  // decimal text, outside the int64 range
  using MapPtr = std::unique_ptr<Map>;
  using ListPtr = std::unique_ptr<List>;
  std::variant<std::monostate, bool, std::int64_t, Big, double, Str, Bytes, MapPtr, ListPtr> v_;
};

// The hash of a key, consistent with host equality (1, 1.0 and True hash alike).
std::size_t key_hash(const Value& key) noexcept;

// Insertion-ordered mapping, as the host's dict. Keys compare by host equality. Past a few
// items a hash index over the items finds a key in constant time, so building a map of n keys
// is linear (the index is kept by every change; a const lookup only reads it).
class Map {
 public:
  using Item = std::pair<Value, Value>;
  Map() = default;
  Map(std::initializer_list<Item> items);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const Value* find(const Value& key) const noexcept;
  Value* find(const Value& key) noexcept;
  const Value& at(const Value& key) const;
  Value get(const Value& key, Value fallback = Value()) const;
  // Replaces the value of an existing key in place (order kept) or appends a new one.
  void set(const Value& key, Value v);
  bool erase(const Value& key);
  bool contains(const Value& key) const noexcept { return find(key) != nullptr; }
  void clear() noexcept {
    items_.clear();
    index_.clear();
  }

  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  auto begin() noexcept { return items_.begin(); }
  auto end() noexcept { return items_.end(); }

  friend bool operator==(const Map& a, const Map& b) noexcept;

 private:
  // Up to this many items a lookup scans them; past it the index is kept.
  static constexpr std::size_t kScanned = 8;
  std::size_t slot_of(const Value& key) const noexcept;  // the index slot holding key, or its empty slot
  void reindex();
  std::vector<Item> items_;
  std::vector<std::uint32_t> index_;  // open addressing: 0 empty, else the item's position + 1
};

// Bit operations with the host's rules: integers only (bools included), floats refused with
// "unsupported operand type(s) for &: 'float' and 'int'".
Value bit_and(const Value& a, const Value& b);
Value bit_or(const Value& a, const Value& b);
Value bit_xor(const Value& a, const Value& b);
Value lshift(const Value& a, const Value& b);
Value rshift(const Value& a, const Value& b);

// The host's repr of text and bytes, and its shortest round-trip float text.
std::string repr_str(std::string_view utf8);
std::string repr_bytes(std::string_view data);
// The text of a bytearray: bytearray(b'...'), its single quotes always escaped.
std::string repr_bytearray(std::string_view data);
std::string repr_float(double d);

}  // namespace tarvik
