// Values that travel between the session stores and their databases, with no Python in sight:
// statement parameters going in, result cells coming out, and the database errors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::logging::sql {

// One bound parameter. Time values arrive already shaped for their dialect: ISO text for
// SQLite (`Text`), a moment for PostgreSQL (`Moment`); `Now` is the local wall clock read when
// the statement's values are put together on the connection that runs it.
struct Param {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob, Moment, Now, Json };
  Kind kind = Kind::Null;
  std::int64_t i = 0;  // Int; Moment: microseconds since the Unix epoch, UTC
  double f = 0;        // Float
  std::string text;    // Text, Blob, Json

  static Param null() { return {}; }
  static Param integer(std::int64_t v) { return {Kind::Int, v, 0, {}}; }
  static Param real(double v) { return {Kind::Float, 0, v, {}}; }
  static Param str(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
  static Param blob(std::string v) { return {Kind::Blob, 0, 0, std::move(v)}; }
  static Param moment(std::int64_t us_utc) { return {Kind::Moment, us_utc, 0, {}}; }
  static Param now() { return {Kind::Now, 0, 0, {}}; }
  static Param json(std::string v) { return {Kind::Json, 0, 0, std::move(v)}; }
};
using Params = std::vector<Param>;

// A real number as PostgreSQL writes it ("NaN", "Infinity", shortest digits): a float parameter's
// text, and the number an error shows.
std::string float_text(double f);

// One result cell.
struct Cell {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob, Bool, Moment, LocalTime, Json };
  Kind kind = Kind::Null;
  std::int64_t i = 0;  // Int, Bool; Moment: µs since the Unix epoch (UTC); LocalTime: µs since
                       // 1970-01-01 00:00 of a zone-less calendar
  double f = 0;
  std::string text;    // Text, Blob, Json (the JSON text)
};

// Rows of one result: column names once, cells row by row.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Cell> cells;

  std::size_t size() const noexcept { return columns.empty() ? 0 : cells.size() / columns.size(); }
  const Cell& at(std::size_t row, std::size_t col) const { return cells[row * columns.size() + col]; }
  // Index of a column by name; throws when the result has none of that name.
  std::size_t column(std::string_view name) const;
};

// A failure reported by a database, classed as the host's database interfaces class them.
class DatabaseError : public std::runtime_error {
 public:
  enum class Category : std::uint8_t { Database, Integrity, Operational, Data, Programming, Interface, Internal };

  DatabaseError(Category category, const std::string& message) : std::runtime_error(message), category_(category) {}

  Category category() const noexcept { return category_; }

  // SQLite: the extended result code and its name; PostgreSQL: the SQLSTATE and the
  // server's detail and hint, when there are any.
  int sqlite_code = 0;
  std::string sqlite_name;
  std::string sqlstate;
  std::string detail;
  std::string hint;

 private:
  Category category_;
};

// The operation was stopped on request (an interrupt from the caller); whoever asked for it
// knows why, so the text matters little.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace tarvik::logging::sql
