// Connection strings libpq refuses: a password put anywhere into arbitrary text never shows in
// the error, whatever libpq's message quotes around it; the problem text made of any message
// never holds a piece of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik/logging/store/pg/pg_conn.hpp"
#include "tarvik/logging/store/pg/pg_lib.hpp"

namespace lg = tarvik::logging;

namespace {

constexpr std::string_view kSecret = "Zq9Xw7Kp";

bool shows_secret(std::string_view text) {
  for (std::size_t i = 0; i + 4 <= kSecret.size(); ++i)
    if (text.find(kSecret.substr(i, 4)) != std::string_view::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 512) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (shows_secret(rest)) return 0;
  // The secret goes in at the place the first byte names.
  std::size_t at = data[0] % (rest.size() + 1);
  std::string conninfo = std::string(rest.substr(0, at)) + std::string(kSecret) + std::string(rest.substr(at));
  if (conninfo.find('\0') != std::string::npos) return 0;
  if (shows_secret(lg::pg::conninfo_problem(conninfo))) std::abort();
  // A URI's user information pieces: each a part of the string, longest first, bounded in count.
  auto pieces = lg::pg::uri_userinfo_pieces(conninfo);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].empty() || conninfo.find(pieces[i]) == std::string::npos ||
        (i > 0 && pieces[i].size() > pieces[i - 1].size()))
      std::abort();
  if (pieces.size() > 10 * (conninfo.size() + 1)) std::abort();
  static const lg::pg::Libpq* pq = []() -> const lg::pg::Libpq* {
    try {
      return &lg::pg::Libpq::get();
    } catch (const lg::pg::LibraryMissing&) {
      return nullptr;
    }
  }();
  if (!pq) return 0;
  try {
    lg::pg::check_conninfo(*pq, conninfo);
  } catch (const lg::sql::DatabaseError& e) {
    if (shows_secret(e.what())) std::abort();
  }
  return 0;
}
