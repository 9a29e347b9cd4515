#include "tarvik/logging/store/sql_value.hpp"

namespace tarvik::logging::sql {

std::size_t Rows::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  throw DatabaseError(DatabaseError::Category::Interface, "no column named '" + std::string(name) + "' in the result");
}

}  // namespace tarvik::logging::sql
