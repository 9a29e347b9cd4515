/*
 * Holds and converts dynamic values with Python semantics: construction, checked access, int and
 * float parsing, equality, hashing, repr texts and bit operations, together with the
 * insertion-ordered map built on them. A value is a variant whose index is its kind, and maps and
 * lists sit behind owning pointers, so a copy is deep. Integers live as int64 when they fit and
 * otherwise as normalised decimal text; equality and hashing both rely on that single form. A map
 * scans its items while it is small and then keeps an index that uses the key hash to pick a slot
 * and value equality to confirm it. Any change to equality therefore needs a matching change to
 * the hash.
 */
#include "tarvik/core/value.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/core/utf8.hpp"

namespace tarvik {

namespace {

// Indexed by the variant's index, so the order must follow both Kind and the variant's
// alternatives. "int" stands twice because a big integer is the same type to the host.
constexpr const char* kTypeNames[] = {"NoneType", "bool", "int", "int", "float", "str", "bytes", "dict", "list"};

// Strips a sign and leading zeros; returns whether the digits fit int64 and the value.
bool parse_int64(std::string_view digits, bool negative, std::int64_t& out) {
  // The digits come without their sign, and no character is checked here, so the caller must pass
  // decimal digits. Leading zeros leave the sum at 0, and an empty text yields 0.
  unsigned __int128 acc = 0;
  for (char c : digits) {
    acc = acc * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the sum at 2**63 or below before the next multiplication, so
    // the 128-bit sum cannot overflow however long the text is. The + 1 admits the magnitude of
    // the smallest int64.
    if (acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
  }
  // 9223372036854775808 passes the loop but fits only with a minus sign, so the positive form is
  // refused here.
  if (!negative && acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return false;
  // Negation happens in 128 bits because a magnitude of 2**63 has no positive int64 form.
  out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(acc)) : static_cast<std::int64_t>(acc);
  return true;
}

[[noreturn]] void bad_operands(const char* op, const Value& a, const Value& b) {
  throw TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

[[noreturn]] void too_big() { throw OverflowError("Python int too large to convert to C long"); }

// A whole double within the int64 range as that integer; nullopt otherwise (fractions, NaN,
// infinities, magnitudes from 2**63 on).
std::optional<std::int64_t> int64_of(double d) {
  // Both bounds are exact doubles, and the upper one is excluded because 2**63 itself does not
  // fit. The range test must come before the cast, which is undefined outside the range; NaN fails
  // the comparisons.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  return std::nullopt;
}

// The exact decimal text of a whole finite double ("" for a fraction, NaN or an infinity): the
// C library prints every digit of the value.
std::string exact_integer_text(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return {};
  // The largest finite double has 309 digits before the point, so 400 bytes leave room for a sign
  // and the terminator.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.0f", d);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The key of the map index's hash: random for each process (read once), so keys cannot be made
// to collide on purpose.
struct HashKey {
  std::uint64_t k0 = 0, k1 = 0;
};
const HashKey& hash_key() {
  // A static local is initialised once even when several threads arrive together. The key must
  // stay the same for the life of the process, or stored index slots would no longer match their
  // keys.
  static const HashKey key = [] {
    std::uint64_t b[2] = {0, 0};
    try {
      std::random_device rd;  // the system's random source (getrandom)
      // Each call gives 32 bits, so two calls fill one 64-bit word.
      for (auto& x : b) x = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {  // none: the clock and where this process's stack lies
      // The source may throw after one word was filled; both words are written again here.
      b[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      b[1] = reinterpret_cast<std::uintptr_t>(&b) ^ (static_cast<std::uint64_t>(getpid()) << 32);
    }
    return HashKey{b[0], b[1]};
  }();
  return key;
}

// The count must lie between 1 and 63, since a count of 0 would shift right by the full 64 bits,
// which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of the bytes under the process's key; `kind` keeps kinds of keys apart.
std::size_t keyed_hash(const void* data, std::size_t n, std::uint64_t kind) noexcept {
  const HashKey& k = hash_key();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k.k0, v1 = 0x646f72616e646f6dULL ^ k.k1 ^ kind;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k.k0, v3 = 0x7465646279746573ULL ^ k.k1;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t left = n;
  for (; left >= 8; p += 8, left -= 8) {
    // Assembling the word byte by byte gives a little-endian value on every platform and needs no
    // alignment of the data.
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    v3 ^= m, round(), v0 ^= m;
  }
  // The last block carries the length modulo 256 in its top byte and the 0 to 7 remaining bytes
  // below it. A 9-byte key gives one full block, then a block with its ninth byte at the bottom
  // and 9 at the top.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < left; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  v3 ^= last, round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// Decodes one UTF-8 sequence; invalid bytes come back as themselves (cp < 0x100, len 1).
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
  // The index must be below the size on entry, and every path moves it forward by at least one, so
  // a loop over the text ends.
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 starts a two-byte sequence, and followed by
  // 0xA9 it decodes to 0x03 << 6 | 0x29 = 0xE9. A stray continuation byte matches no pattern and
  // gets length 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) { ++i; return b; }
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // A broken sequence consumes its first byte only, so decoding resumes at the very next byte
    // and nothing after the break is swallowed.
    if ((c & 0xC0) != 0x80) { ++i; return b; }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool printable(std::uint32_t cp) {
  // Fixed ranges decide, not the full Unicode tables: controls, the no-break space and the soft
  // hyphen here, then surrogates, line separators and zero-width marks. Other code points count as
  // printable.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF) return false;
  return true;
}

void hex_escape(std::string& out, char kind, std::uint32_t cp, int width) {
  static const char* hex = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Writes exactly width digits, highest first: 0x1b with width 2 uses shifts 4 and 0 and gives
  // \x1b. Bits above the width would be dropped, so the caller picks a width that holds the code
  // point.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The host's int() parsing of text in base 10: whitespace around, one sign, digits with
// single underscores between them.
bool parse_int_literal(std::string_view text, Value& out) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // On every refusal the output value is left untouched.
  if (b == e) return false;
  bool negative = false;
  // One sign at most is taken; a second sign, or a space after the first, falls to the digit loop
  // and is refused.
  if (text[b] == '+' || text[b] == '-') { negative = text[b] == '-'; ++b; }
  if (b == e) return false;
  std::string digits;
  bool last_underscore = true;  // refuses a leading underscore
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == '_') {
      if (last_underscore) return false;
      last_underscore = true;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      last_underscore = false;
    } else {
      return false;
    }
  }
  // Still set here means the text ended in an underscore, as in "12_".
  if (last_underscore) return false;
  // Drops leading zeros but keeps one digit for zero, so " -007 " gives "-7" and "-000" gives "0"
  // without a sign.
  std::size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  out = Value::integer_text((negative && digits != "0" ? "-" : "") + digits);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
KeyError::KeyError(const Value& key)
    : Error(ErrorKind::Key, key.repr()), key_(std::make_shared<const Value>(key)) {}

// Only values above the int64 maximum become decimal text. Equality and hashing depend on no
// smaller integer ever being stored that way.
Value::Value(unsigned long i) {
  if (i > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) v_ = Big{std::to_string(i)};
  else v_ = static_cast<std::int64_t>(i);
}
Value::Value(unsigned long long i) {
  if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) v_ = Big{std::to_string(i)};
  else v_ = static_cast<std::int64_t>(i);
}
Value::Value(Map m) : v_(std::make_unique<Map>(std::move(m))) {}
Value::Value(List l) : v_(std::make_unique<List>(std::move(l))) {}

Value::Value(const Value& o) { *this = o; }

// Copies maps and lists in depth, so two values never share a container and changing one leaves
// the other alone.
Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  // The copy is complete before the old content is replaced. Assigning a value from one of its own
  // elements therefore works, and if copying throws the target keeps what it held.
  v_ = std::visit(
      [](const auto& x) -> decltype(v_) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MapPtr>) return std::make_unique<Map>(*x);
        else if constexpr (std::is_same_v<T, ListPtr>) return std::make_unique<List>(*x);
        else return x;
      },
      o.v_);
  return *this;
}

// Defined where Map is a complete type, which unique_ptr needs in order to delete one.
Value::~Value() = default;

Value Value::bytes(std::string data) {
  Value v;
  v.v_ = Bytes{std::move(data)};
  return v;
}

// Expects an optional sign followed by digits only; the characters are not validated. Text without
// digits becomes 0.
Value Value::integer_text(std::string_view decimal) {
  bool negative = !decimal.empty() && decimal[0] == '-';
  std::string_view digits = decimal.substr(!decimal.empty() && (decimal[0] == '-' || decimal[0] == '+') ? 1 : 0);
  std::int64_t out = 0;
  if (parse_int64(digits, negative, out)) return Value(static_cast<long long>(out));
  // Leading zeros and a plus sign are dropped so that equal big integers have equal text, since
  // equality and the key hash work on the digits as they stand.
  std::size_t nz = digits.find_first_not_of('0');
  Value v;
  std::string text;
  if (negative) text.push_back('-');
  text.append(digits.substr(nz == std::string_view::npos ? 0 : nz));
  v.v_ = Big{std::move(text)};
  return v;
}

// Items go in through set, so a repeated key keeps its first position and takes its last value.
Value Value::map(std::initializer_list<std::pair<Value, Value>> items) { return Value(Map(items)); }
Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

const char* Value::type_name() const noexcept { return kTypeNames[v_.index()]; }

bool Value::truthy() const noexcept {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    // Zero fits int64, so a big integer is never zero.
    case Kind::BigInt: return true;
    // NaN differs from 0.0 and so counts as true, as in the host.
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::Str: return !std::get<Str>(v_).s.empty();
    case Kind::Bytes: return !std::get<Bytes>(v_).s.empty();
    case Kind::Map: return !std::get<MapPtr>(v_)->empty();
    case Kind::List: return !std::get<ListPtr>(v_)->empty();
  }
  return false;
}

bool Value::as_bool() const {
  if (kind() == Kind::Bool) return std::get<bool>(v_);
  throw TypeError(std::string("expected bool, got '") + type_name() + "'");
}

std::int64_t Value::as_int() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int: return std::get<std::int64_t>(v_);
    // Does not return, so control cannot run into the default case.
    case Kind::BigInt: too_big();
    default: throw TypeError(std::string("'") + type_name() + "' object cannot be interpreted as an integer");
  }
}

std::uint64_t Value::as_uint64() const {
  if (kind() == Kind::BigInt) {
    const std::string& d = std::get<Big>(v_).digits;
    // The digits of a big integer are never empty, so the first character can be read without a
    // check.
    if (d[0] == '-') throw OverflowError("can't convert negative int to unsigned");
    std::uint64_t out = 0;
    // Covers 2**63 up to 2**64 - 1: 18446744073709551615 parses, while one more is reported as out
    // of range.
    auto r = std::from_chars(d.data(), d.data() + d.size(), out);
    if (r.ec != std::errc() || r.ptr != d.data() + d.size()) throw OverflowError("int too big to convert");
    return out;
  }
  std::int64_t i = as_int();
  if (i < 0) throw OverflowError("can't convert negative int to unsigned");
  return static_cast<std::uint64_t>(i);
}

double Value::as_float() const {
  switch (kind()) {
    case Kind::Float: return std::get<double>(v_);
    case Kind::Bool:
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::BigInt: {
      const std::string& d = std::get<Big>(v_).digits;
      double r = std::strtod(d.c_str(), nullptr);
      // Text beyond the range of a double comes back as infinity, which the host reports as an
      // error for an integer.
      if (std::isinf(r)) throw OverflowError("int too large to convert to float");
      return r;
    }
    default: throw TypeError(std::string("must be real number, not ") + type_name());
  }
}

const std::string& Value::as_str() const {
  if (kind() == Kind::Str) return std::get<Str>(v_).s;
  throw TypeError(std::string("expected str, got '") + type_name() + "'");
}
const std::string& Value::as_bytes() const {
  if (kind() == Kind::Bytes) return std::get<Bytes>(v_).s;
  throw TypeError(std::string("expected bytes, got '") + type_name() + "'");
}
const Map& Value::as_map() const {
  if (kind() == Kind::Map) return *std::get<MapPtr>(v_);
  throw TypeError(std::string("'") + type_name() + "' object is not a mapping");
}
// Reuses the const accessor and its type check; removing const is allowed because this object is
// itself not const.
Map& Value::as_map() { return const_cast<Map&>(std::as_const(*this).as_map()); }
const List& Value::as_list() const {
  if (kind() == Kind::List) return *std::get<ListPtr>(v_);
  throw TypeError(std::string("'") + type_name() + "' object is not a list");
}
List& Value::as_list() { return const_cast<List&>(std::as_const(*this).as_list()); }

std::string Value::int_text() const {
  if (kind() == Kind::BigInt) return std::get<Big>(v_).digits;
  return std::to_string(as_int());
}

Value Value::to_int() const {
  switch (kind()) {
    // Turns True into the integer 1; returning the value itself would keep it a bool, with "True"
    // as its text.
    case Kind::Bool: return Value(static_cast<long long>(as_int()));
    case Kind::Int:
    case Kind::BigInt: return *this;
    case Kind::Float: {
      double d = std::get<double>(v_);
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      // Rounds towards zero, so -3.7 becomes -3.
      double t = std::trunc(d);
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
        return Value(static_cast<long long>(static_cast<std::int64_t>(t)));
      char buf[400];
      // Writes every digit of a whole number too large for int64, so 1e20 becomes
      // 100000000000000000000 and is kept as text.
      auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
      return integer_text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    case Kind::Str:
    case Kind::Bytes: {
      const std::string& s = kind() == Kind::Str ? std::get<Str>(v_).s : std::get<Bytes>(v_).s;
      Value out;
      // The error text quotes the input through shown, not repr, so that the masking applies
      // before the text leaves in a message.
      if (!parse_int_literal(s, out))
        throw ValueError("invalid literal for int() with base 10: " + shown());
      return out;
    }
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      type_name() + "'");
  }
}

double Value::to_float() const {
  switch (kind()) {
    case Kind::Float:
    case Kind::Bool:
    case Kind::Int:
    case Kind::BigInt: return as_float();
    case Kind::Str:
    case Kind::Bytes: {
      std::string s = kind() == Kind::Str ? std::get<Str>(v_).s : std::get<Bytes>(v_).s;
      std::size_t b = 0, e = s.size();
      while (b < e && is_space(s[b])) ++b;
      while (e > b && is_space(s[e - 1])) --e;
      std::string t;
      for (std::size_t i = b; i < e; ++i) {
        if (s[i] == '_') {
          // An underscore must stand between two digits: "1_0.5" reads as 10.5, while "1_.5" is
          // refused.
          bool ok = i > b && i + 1 < e && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                    std::isdigit(static_cast<unsigned char>(s[i + 1]));
          // Emptying the text skips the parsing below and leads to the error after it.
          if (!ok) { t.clear(); e = b; break; }
          continue;
        }
        t += s[i];
      }
      if (!t.empty()) {
        std::string low;
        for (char c : t) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view body = low;
        bool neg = false;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) { neg = body[0] == '-'; body.remove_prefix(1); }
        if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
        if (body == "nan") return neg ? -NAN : NAN;
        // A second sign is refused here because from_chars accepts a minus itself and would
        // otherwise read "+-5" as -5.
        if (!body.empty() && body[0] != '+' && body[0] != '-') {
          double d = 0;
          // from_chars does not accept a leading plus, so it is skipped. Unlike strtod it ignores
          // the locale, and the end pointer check refuses trailing text such as "1.5x".
          auto r = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), d);
          if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return d;
          // On a range error from_chars leaves the result unset, so strtod supplies it: "1e400"
          // becomes infinity and a tiny value becomes zero or nearly so.
          if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size())
            return std::strtod(t.c_str(), nullptr);
        }
      }
      throw ValueError("could not convert string to float: " + shown());
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") + type_name() + "'");
  }
}

const Value& Value::at(const Value& key) const { return as_map().at(key); }
// A value that is not a map gives null here, whereas at, get and set go through as_map and throw a
// TypeError.
const Value* Value::find(const Value& key) const noexcept {
  return kind() == Kind::Map ? std::get<MapPtr>(v_)->find(key) : nullptr;
}
Value* Value::find(const Value& key) noexcept { return const_cast<Value*>(std::as_const(*this).find(key)); }
Value Value::get(const Value& key, Value fallback) const { return as_map().get(key, std::move(fallback)); }
void Value::set(const Value& key, Value v) { as_map().set(key, std::move(v)); }

std::string Value::repr() const { return repr_of(false); }

std::string Value::shown() const { return repr_of(true); }

// The masked flag is passed down to nested keys and values, so a string deep inside a list or map
// is treated like one at the top.
std::string Value::repr_of(bool masked) const {
  switch (kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return std::get<bool>(v_) ? "True" : "False";
    case Kind::Int: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::BigInt: return std::get<Big>(v_).digits;
    case Kind::Float: return repr_float(std::get<double>(v_));
    case Kind::Str: {
      const std::string& t = std::get<Str>(v_).s;
      // No result from the masking means the text is used as it is.
      std::optional<std::string> m = masked ? secrets::masked_secrets(t) : std::nullopt;
      return repr_str(m ? *m : t);
    }
    case Kind::Bytes: {
      const std::string& b = std::get<Bytes>(v_).s;
      std::optional<std::string> m = masked ? secrets::masked_bytes(b) : std::nullopt;
      return repr_bytes(m ? *m : b);
    }
    case Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : *std::get<MapPtr>(v_)) {
        if (!first) out += ", ";
        first = false;
        out += k.repr_of(masked);
        out += ": ";
        out += v.repr_of(masked);
      }
      return out + "}";
    }
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : *std::get<ListPtr>(v_)) {
        if (!first) out += ", ";
        first = false;
        out += v.repr_of(masked);
      }
      return out + "]";
    }
  }
  return {};
}

std::string Value::str() const {
  // Only a string at the top loses its quotes; strings inside a list or map keep them, because
  // containers are written by repr.
  if (kind() == Kind::Str) return std::get<Str>(v_).s;
  return repr();
}

bool operator==(const Value& a, const Value& b) noexcept {
  using K = Value::Kind;
  // Numbers are compared across kinds before the kind check below, which would call 1 and 1.0
  // different.
  if (a.is_number() && b.is_number()) {
    // Exact, as the host compares: an integer equals a float only when the float is that
    // integer (never through a rounded double).
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    if (a.is_float() || b.is_float()) {
      const Value& i = a.is_float() ? b : a;
      const double d = (a.is_float() ? a : b).as_float();
      if (i.kind() != K::BigInt) {
        // Going from float to integer is exact, the other way may round: 9007199254740993 would
        // round to 9007199254740992.0 and wrongly seem equal.
        const std::optional<std::int64_t> whole = int64_of(d);
        return whole && *whole == i.as_int();
      }
      // A big integer can equal only a whole float outside int64, which is compared digit by
      // digit. For a fraction, NaN or an infinity the text is empty and matches no integer.
      return !int64_of(d) && exact_integer_text(d) == i.int_text();
    }
    if (a.kind() == K::BigInt || b.kind() == K::BigInt)
      return a.kind() == b.kind() && a.int_text() == b.int_text();  // a big integer never equals a machine one
    return a.as_int() == b.as_int();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::None: return true;
    case K::Str: return std::get<Value::Str>(a.v_).s == std::get<Value::Str>(b.v_).s;
    case K::Bytes: return std::get<Value::Bytes>(a.v_).s == std::get<Value::Bytes>(b.v_).s;
    case K::Map: return *std::get<Value::MapPtr>(a.v_) == *std::get<Value::MapPtr>(b.v_);
    case K::List: return *std::get<Value::ListPtr>(a.v_) == *std::get<Value::ListPtr>(b.v_);
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------
Map::Map(std::initializer_list<Item> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// Whatever compares equal must hash alike, or a lookup would probe the wrong slots. The last
// argument of keyed_hash separates the groups: 1 for machine integers, 2 for big ones, 3 for other
// floats, 4 for text, 5 for bytes.
std::size_t key_hash(const Value& key) noexcept {
  using K = Value::Kind;
  auto of_int = [](std::int64_t i) { return keyed_hash(&i, sizeof i, 1); };
  auto of_double = [&](double d) -> std::size_t {
    // A whole float hashes as its integer, so 1.0 meets 1 and True, and -0.0 meets 0.
    if (const std::optional<std::int64_t> whole = int64_of(d)) return of_int(*whole);
    const std::string text = exact_integer_text(d);
    if (!text.empty()) return keyed_hash(text.data(), text.size(), 2);  // as the big integer it equals
    // Fractions and infinities hash by their bits. That agrees with equality because zero, whose
    // two signs have different bits, was already handled as an integer.
    return keyed_hash(&d, sizeof d, 3);
  };
  switch (key.kind()) {
    case K::None: return 0x9e3779b9U;
    case K::Bool:
    case K::Int: return of_int(key.as_int());
    case K::Float: return of_double(key.as_float());
    case K::BigInt: {
      const std::string text = key.int_text();
      return keyed_hash(text.data(), text.size(), 2);
    }
    case K::Str: return keyed_hash(key.as_str().data(), key.as_str().size(), 4);
    case K::Bytes: return keyed_hash(key.as_bytes().data(), key.as_bytes().size(), 5);
    // Containers share one fixed hash, so they land in the same probe chain and equality tells
    // them apart.
    default: return 0x7f4a7c15U;  // containers: rare as keys, compared one by one
  }
}

// Needs a non-empty index. Probing starts at the hash's slot and steps on, wrapping at the end; it
// stops because at least half the slots are kept empty.
std::size_t Map::slot_of(const Value& key) const noexcept {
  // The index size is a power of two, so the mask does the work of a remainder.
  const std::size_t mask = index_.size() - 1;
  std::size_t s = key_hash(key) & mask;
  while (index_[s] != 0 && !(items_[index_[s] - 1].first == key)) s = (s + 1) & mask;
  return s;
}

void Map::reindex() {
  // For a small map the index stays empty, and that emptiness is what tells find and set to scan
  // the items.
  index_.clear();
  if (items_.size() <= kScanned) return;
  // Picks the first power of two that is at least twice the item count: 9 items need 18 slots and
  // get 32.
  std::size_t cap = 16;
  while (cap < items_.size() * 2) cap *= 2;
  index_.assign(cap, 0);
  const std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    std::size_t s = key_hash(items_[i].first) & mask;
    while (index_[s] != 0) s = (s + 1) & mask;
    // Stores the position plus one, since 0 marks an empty slot. Keys are already unique here, so
    // the probe needs no comparison.
    index_[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// The pointer goes into the item vector, so adding a new key or erasing one can invalidate it.
const Value* Map::find(const Value& key) const noexcept {
  if (!index_.empty()) {
    const std::uint32_t at = index_[slot_of(key)];
    return at ? &items_[at - 1].second : nullptr;
  }
  for (const auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}
Value* Map::find(const Value& key) noexcept {
  return const_cast<Value*>(static_cast<const Map*>(this)->find(key));
}
const Value& Map::at(const Value& key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(key);
}
Value Map::get(const Value& key, Value fallback) const {
  if (const Value* v = find(key)) return *v;
  return fallback;
}
void Map::set(const Value& key, Value v) {
  if (index_.empty()) {
    if (Value* slot = find(key)) {
      *slot = std::move(v);
      return;
    }
    items_.emplace_back(key, std::move(v));
    // The ninth item takes the map past the scanning limit and builds the first index.
    if (items_.size() > kScanned) reindex();
    return;
  }
  // Either the key's slot or the empty slot where it belongs. Appending an item does not touch the
  // index, so the slot still holds good below.
  const std::size_t s = slot_of(key);
  if (index_[s] != 0) {
    items_[index_[s] - 1].second = std::move(v);
    return;
  }
  items_.emplace_back(key, std::move(v));
  // Keeps the index at most half full: 32 slots serve 16 items, and the 17th triggers a rebuild
  // with 64. Otherwise the new size is the appended item's position plus one.
  if (items_.size() * 2 > index_.size()) reindex();
  else index_[s] = static_cast<std::uint32_t>(items_.size());
}
bool Map::erase(const Value& key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      // Every item after the removed one moved down a place, so stored positions are stale and
      // must be rebuilt. This also drops the index once the map is small again, and it makes erase
      // linear in the map's size.
      reindex();
      return true;
    }
  }
  return false;
}
bool operator==(const Map& a, const Map& b) noexcept {
  if (a.size() != b.size()) return false;
  // Keys are unique within each map, so equal sizes and a match for every key of one suffice.
  // Insertion order does not count.
  for (const auto& [k, v] : a) {
    const Value* o = b.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
namespace {
template <class Op>
Value int_op(const char* sym, const Value& a, const Value& b, Op op) {
  // Floats are refused even when whole, with the host's operand error. This check comes first so
  // that a float beside a big integer is a type error and not an overflow.
  if (!a.is_int() || !b.is_int()) bad_operands(sym, a, b);
  if (a.kind() == Value::Kind::BigInt || b.kind() == Value::Kind::BigInt) too_big();
  Value r = Value(static_cast<long long>(op(a.as_int(), b.as_int())));
  // Two bools give a bool, so True & False is False, while True & 1 is the integer 1.
  if (a.is_bool() && b.is_bool() && sym[1] == '\0' && sym[0] != '<' && sym[0] != '>') return Value(r.as_int() != 0);
  return r;
}
}  // namespace

Value bit_and(const Value& a, const Value& b) { return int_op("&", a, b, [](auto x, auto y) { return x & y; }); }
Value bit_or(const Value& a, const Value& b) { return int_op("|", a, b, [](auto x, auto y) { return x | y; }); }
Value bit_xor(const Value& a, const Value& b) { return int_op("^", a, b, [](auto x, auto y) { return x ^ y; }); }

Value lshift(const Value& a, const Value& b) {
  if (!a.is_int() || !b.is_int()) bad_operands("<<", a, b);
  std::int64_t n = b.as_int();
  if (n < 0) throw ValueError("negative shift count");
  std::int64_t x = a.as_int();
  // Zero stays zero for any count that is not negative, so it is answered before the limit on the
  // count.
  if (x == 0) return Value(0);
  if (n >= 63) too_big();
  // A 64-bit value moved by at most 62 places fits in 128 bits, so the range test sees the true
  // result: 3 << 62 is caught instead of wrapping.
  __int128 r = static_cast<__int128>(x) << n;
  if (r > std::numeric_limits<std::int64_t>::max() || r < std::numeric_limits<std::int64_t>::min()) too_big();
  return Value(static_cast<long long>(r));
}

Value rshift(const Value& a, const Value& b) {
  if (!a.is_int() || !b.is_int()) bad_operands(">>", a, b);
  std::int64_t n = b.as_int();
  if (n < 0) throw ValueError("negative shift count");
  std::int64_t x = a.as_int();
  // Shifting a 64-bit value by 64 or more is undefined; from 63 places on only the sign is left,
  // giving -1 or 0.
  if (n >= 63) return Value(x < 0 ? -1 : 0);
  return Value(static_cast<long long>(x >> n));  // arithmetic shift, floor as the host
}

// ---------------------------------------------------------------------------------------
std::string repr_str(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one: it's becomes
  // "it's". With both present, single quotes are used and the inner ones escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = next_cp(s, i);
    if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      if (cp < 0x100) hex_escape(out, 'x', cp, 2);
      else if (cp < 0x10000) hex_escape(out, 'u', cp, 4);
      else hex_escape(out, 'U', cp, 8);
    } else {
      append_utf8(out, cp);
    }
  }
  out += quote;
  return out;
}

namespace {

// The body of a bytes literal; a bytearray's text escapes the single quote whatever the quote.
std::string bytes_literal(std::string_view s, bool escape_single) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // For a'b the quote is the double one, so bytes give b"a'b", while a bytearray still escapes
    // the inner quote and gives b"a\'b".
    if (c == static_cast<unsigned char>(quote) || c == '\\' || (escape_single && c == '\'')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes are not decoded, so each one outside printable ASCII gets its own \x escape, even
      // inside a valid UTF-8 sequence.
      hex_escape(out, 'x', c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string repr_bytes(std::string_view s) { return bytes_literal(s, false); }

std::string repr_bytearray(std::string_view s) { return "bytearray(" + bytes_literal(s, true) + ")"; }

std::string repr_float(double d) {
  std::string out;
  // Shares the JSON writer's float formatting, so a change there also changes repr texts.
  json::append_float_repr(out, d);
  return out;
}

}  // namespace tarvik
