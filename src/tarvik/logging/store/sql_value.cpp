/*
 * Finds a result column by its exact name and writes a double as PostgreSQL-style text.
 */
#include "tarvik/logging/store/sql_value.hpp"

#include <charconv>
#include <cmath>

namespace tarvik::logging::sql {

std::size_t Rows::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  throw DatabaseError(DatabaseError::Category::Interface, "no column named '" + std::string(name) + "' in the result");
}

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  // The shortest form of a double takes at most 24 characters, so 32 are enough.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

}  // namespace tarvik::logging::sql
