// What the session stores read back from a database on arbitrary bytes: stored time texts
// and PostgreSQL's binary values. A text that parses writes back to a text that parses to the
// same time; a binary value decodes or raises the database error, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/logging/store/pg/pg_conn.hpp"

namespace lg = tarvik::logging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = lg::parse_iso(text)) {
    std::string again = lg::iso_text(t->time, t->offset_us);
    auto u = lg::parse_iso(again);
    if (!u || !(u->time == t->time) || u->offset_us != t->offset_us) std::abort();
    if (lg::calendar_us(lg::from_calendar_us(lg::calendar_us(t->time))) != lg::calendar_us(t->time)) std::abort();
  }
  if (size >= 2) {
    static const unsigned kTypes[] = {16, 17, 20, 21, 23, 25, 26, 114, 700, 701, 1114, 1184, 3802, 1700};
    unsigned oid = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    try {
      lg::sql::Cell c = lg::pg::decode_binary(oid, reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
      (void)c;
    } catch (const lg::sql::DatabaseError&) {
    }
  }
  return 0;
}
