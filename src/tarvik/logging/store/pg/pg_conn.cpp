#include "tarvik/logging/store/pg/pg_conn.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::logging::pg {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using sql::DatabaseError;
using Category = DatabaseError::Category;

constexpr int kSliceMs = 50;
// How long a cancelled statement may take to end before the connection is given up.
constexpr int kCancelGraceMs = 5000;
// How long a cancel request may take (connecting included).
constexpr int kCancelRequestMs = 1000;
// A cancel the server took but that came before the backend read the statement (or between two)
// is dropped by the server: it is sent again this long after, while the statement runs on.
constexpr int kCancelRepeatMs = 500;
// How long a dropped connection's backend may take to end (the cancel request included).
constexpr int kLeaveMs = 2000;
// How long a connection let go at once waits for its cancel request to go out.
constexpr int kLeaveAtOnceMs = 50;
// Microseconds from the Unix epoch to PostgreSQL's epoch, 2000-01-01 UTC.
constexpr std::int64_t kPgEpochUs = 946'684'800'000'000LL;

// Type OIDs of the binary decoder.
enum : unsigned {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
  kJson = 114, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114,
  kTimestamptz = 1184, kJsonb = 3802,
};

std::uint64_t big_endian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

Category category_of(const std::string& sqlstate) {
  std::string cls = sqlstate.substr(0, 2);
  if (cls == "23") return Category::Integrity;
  if (cls == "22") return Category::Data;
  if (cls == "42" || cls == "26" || cls == "34" || cls == "3F") return Category::Programming;
  if (cls == "XX") return Category::Internal;
  if (cls == "08" || cls == "53" || cls == "54" || cls == "55" || cls == "57" || cls == "58" || cls == "40" ||
      cls == "25" || cls == "28" || cls == "3D" || cls == "F0" || cls == "HV")
    return Category::Operational;
  return Category::Database;
}

std::string trimmed(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Sets a flag for the length of a scope and puts back what it held.
class Flag {
 public:
  Flag(bool& flag, bool value) : flag_(flag), was_(flag) { flag = value; }
  ~Flag() { flag_ = was_; }
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

 private:
  bool& flag_;
  bool was_;
};

// A moment as timestamptz's binary form: microseconds from PostgreSQL's epoch, big-endian.
std::string moment_binary(std::int64_t us_utc) {
  auto v = static_cast<std::uint64_t>(us_utc - kPgEpochUs);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// The parameters of one statement in libpq's arrays. Moments go in timestamptz's binary form
// (the server's text parsing of a time is a good part of a write's cost); the rest as text,
// its type left to the server.
struct Encoded {
  std::vector<std::string> text;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<unsigned> types;

  explicit Encoded(const sql::Params& params) {
    std::size_t n = params.size();
    text.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    types.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const sql::Param& p = params[i];
      bool null = false;
      switch (p.kind) {
        case sql::Param::Kind::Null: null = true; break;
        case sql::Param::Kind::Int: text[i] = std::to_string(p.i); break;
        case sql::Param::Kind::Float: text[i] = sql::float_text(p.f); break;
        case sql::Param::Kind::Text:
        case sql::Param::Kind::Json:
          if (std::memchr(p.text.data(), '\0', p.text.size()))
            throw DatabaseError(Category::Data, "parameter $" + std::to_string(i + 1) +
                                                    ": PostgreSQL text cannot hold the character U+0000");
          text[i] = p.text;
          break;
        case sql::Param::Kind::Blob:
          text[i] = p.text;
          formats[i] = 1;
          break;
        case sql::Param::Kind::Moment:
        case sql::Param::Kind::Now:
          text[i] = moment_binary(p.kind == sql::Param::Kind::Now ? utc_now_us() : p.i);
          formats[i] = 1;
          types[i] = kTimestamptz;
          break;
      }
      values[i] = null ? nullptr : text[i].data();
      lengths[i] = static_cast<int>(text[i].size());
    }
  }
  int count() const { return static_cast<int>(values.size()); }
  const Oid* type_array() const { return reinterpret_cast<const Oid*>(types.data()); }
};

}  // namespace

bool float4_as_server(double d, float& out) {
  float f = static_cast<float>(d);
  if (std::isinf(d) || static_cast<double>(f) == d) {
    out = f;
    return true;
  }
  // The shortest text of d rounds back to d, so only a d exactly halfway between two floats
  // (or one outside float's range) can come out otherwise from that text than from d.
  if (f != 0 && !std::isinf(f)) {
    float other = std::nextafter(f, d > f ? HUGE_VALF : -HUGE_VALF);
    if (!std::isinf(other) && (static_cast<double>(f) + static_cast<double>(other)) / 2 != d) {
      out = f;
      return true;
    }
  }
  // The server's own way: the shortest text, correctly rounded to float.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  float g = 0;
  auto p = std::from_chars(buf, r.ptr, g);
  if (p.ec != std::errc() || p.ptr != r.ptr || g == 0 || std::isinf(g)) return false;
  out = g;
  return true;
}

namespace {

void put_be(std::string& out, std::uint64_t v, int bytes) {
  char b[8];
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  out.append(b, static_cast<std::size_t>(bytes));
}

}  // namespace

bool encode_copy_binary(std::span<const sql::Param> values, const std::vector<CopyType>& columns, std::string& out) {
  using K = sql::Param::Kind;
  const std::size_t nc = columns.size();
  if (nc == 0 || values.size() % nc != 0) return false;
  static const char kHeader[] = "PGCOPY\n\377\r\n";  // the signature, its closing NUL included
  out.append(kHeader, sizeof kHeader);
  put_be(out, 0, 4);
  put_be(out, 0, 4);
  std::size_t per_row = 2;
  for (CopyType t : columns) per_row += 4 + (t == CopyType::Text ? 16 : t == CopyType::Timestamptz ? 8 : 4);
  out.reserve(out.size() + values.size() / nc * per_row + 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t c = i % nc;
    if (c == 0) put_be(out, nc, 2);
    const sql::Param& p = values[i];
    switch (columns[c]) {
      case CopyType::Text:
        if (p.kind != K::Text || p.text.size() > INT32_MAX || std::memchr(p.text.data(), '\0', p.text.size()))
          return false;
        put_be(out, p.text.size(), 4);
        out += p.text;
        break;
      case CopyType::Int4:
        if (p.kind != K::Int || p.i < INT32_MIN || p.i > INT32_MAX) return false;
        put_be(out, 4, 4);
        put_be(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(p.i)), 4);
        break;
      case CopyType::Float4: {
        float f = 0;
        if (p.kind == K::Float) {
          if (std::isnan(p.f) || !float4_as_server(p.f, f)) return false;
        } else if (p.kind == K::Int && p.i >= -(1 << 24) && p.i <= (1 << 24)) {
          f = static_cast<float>(p.i);  // exact
        } else {
          return false;
        }
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        put_be(out, 4, 4);
        put_be(out, bits, 4);
        break;
      }
      case CopyType::Timestamptz:
        if (p.kind != K::Moment && p.kind != K::Now) return false;
        put_be(out, 8, 4);
        put_be(out, static_cast<std::uint64_t>((p.kind == K::Now ? utc_now_us() : p.i) - kPgEpochUs), 8);
        break;
    }
  }
  put_be(out, 0xFFFF, 2);
  return true;
}

sql::Cell decode_binary(unsigned oid, const char* data, int length) {
  sql::Cell c;
  auto need = [&](int n) {
    if (length != n)
      throw DatabaseError(Category::Interface,
                          "result value of type " + std::to_string(oid) + " has " + std::to_string(length) + " bytes");
  };
  switch (oid) {
    case kBool:
      need(1);
      c.kind = sql::Cell::Kind::Bool;
      c.i = data[0] != 0;
      break;
    case kInt2:
      need(2);
      c.kind = sql::Cell::Kind::Int;
      c.i = static_cast<std::int16_t>(big_endian(data, 2));
      break;
    case kInt4:
      need(4);
      c.kind = sql::Cell::Kind::Int;
      c.i = static_cast<std::int32_t>(big_endian(data, 4));
      break;
    case kOid:
      need(4);
      c.kind = sql::Cell::Kind::Int;
      c.i = static_cast<std::uint32_t>(big_endian(data, 4));
      break;
    case kInt8:
      need(8);
      c.kind = sql::Cell::Kind::Int;
      c.i = static_cast<std::int64_t>(big_endian(data, 8));
      break;
    case kFloat4: {
      need(4);
      auto bits = static_cast<std::uint32_t>(big_endian(data, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      c.kind = sql::Cell::Kind::Float;
      c.f = f;
      break;
    }
    case kFloat8: {
      need(8);
      std::uint64_t bits = big_endian(data, 8);
      double f;
      std::memcpy(&f, &bits, sizeof f);
      c.kind = sql::Cell::Kind::Float;
      c.f = f;
      break;
    }
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kChar:
      c.kind = sql::Cell::Kind::Text;
      c.text.assign(data, static_cast<std::size_t>(length));
      break;
    case kJson:
      c.kind = sql::Cell::Kind::Json;
      c.text.assign(data, static_cast<std::size_t>(length));
      break;
    case kJsonb:
      if (length < 1 || data[0] != 1) throw DatabaseError(Category::Interface, "unknown jsonb format version");
      c.kind = sql::Cell::Kind::Json;
      c.text.assign(data + 1, static_cast<std::size_t>(length - 1));
      break;
    case kTimestamptz:
    case kTimestamp: {
      need(8);
      auto v = static_cast<std::int64_t>(big_endian(data, 8));
      if (v == INT64_MAX || v == INT64_MIN)
        throw DatabaseError(Category::Data, "timestamp value is infinite and has no date-time form");
      if (v > INT64_MAX - kPgEpochUs) throw DatabaseError(Category::Data, "timestamp value out of range");
      c.kind = oid == kTimestamptz ? sql::Cell::Kind::Moment : sql::Cell::Kind::LocalTime;
      c.i = v + kPgEpochUs;
      break;
    }
    default:  // kBytea and every type without a decoder: the raw bytes
      c.kind = sql::Cell::Kind::Blob;
      c.text.assign(data, static_cast<std::size_t>(length));
      break;
  }
  return c;
}

// libpq's refusal names the problem and quotes the part of the string it refused, which may be a
// password (a quote inside it defeats any quote matching): only the problem goes out.
std::string conninfo_problem(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kProblems[] = {
      {"missing \"=\" after", "missing \"=\" after a keyword"},
      {"unterminated quoted string", "unterminated quoted value"},
      {"invalid connection option", "unknown connection option"},
      {"invalid URI propagated", "invalid URI"},
      {"end of string reached when looking for matching \"]\"", "no \"]\" closes the IPv6 host address in the URI"},
      {"IPv6 host address may not be empty", "empty IPv6 host address in the URI"},
      {"unexpected character", "unexpected character in the URI (expected \":\" or \"/\")"},
      {"extra key/value separator", "extra \"=\" in a URI query parameter"},
      {"missing key/value separator", "missing \"=\" in a URI query parameter"},
      {"invalid URI query parameter", "invalid URI query parameter"},
      {"invalid percent-encoded token", "invalid percent-encoded token in the URI"},
      {"forbidden value %00", "forbidden value %00 in the URI"},
      {"unexpected spaces found", "unexpected spaces in the URI (use %20)"},
      {"out of memory", "out of memory"},
  };
  for (const auto& [start, problem] : kProblems)
    if (message.starts_with(start)) return std::string(problem);
  return "libpq could not parse it";
}

std::vector<std::string> uri_userinfo_pieces(std::string_view conninfo) {
  std::vector<std::string> pieces;
  std::string_view rest;
  for (std::string_view scheme : {"postgresql://", "postgres://"})
    if (conninfo.starts_with(scheme)) rest = conninfo.substr(scheme.size());
  if (rest.empty()) return pieces;
  // Our own reading, wider than libpq's: the query (from the first '?' after the first '@') holds
  // no user information, and the last '@' before it ends it (a '/', '?' or '@' inside the
  // password included).
  std::size_t first_at = rest.find('@');
  if (first_at == std::string_view::npos) return pieces;
  std::string_view head = rest.substr(0, rest.find('?', first_at));
  std::size_t at = head.rfind('@');
  if (at == std::string_view::npos || at == 0) return pieces;
  std::string_view info = head.substr(0, at);
  // A user name alone (no ':' nor any other such character) hides nothing.
  if (info.find_first_of(":/@?#[],") == std::string_view::npos) return pieces;
  auto add = [&](std::string_view p) {
    if (!p.empty() && std::find(pieces.begin(), pieces.end(), p) == pieces.end()) pieces.emplace_back(p);
  };
  add(info);
  // Every run between the characters that end a part of a URI, and every run from or up to one.
  static constexpr std::string_view kEnds = ":/@?#[],";
  std::vector<std::size_t> cuts{0};
  for (std::size_t i = 0; i < info.size(); ++i)
    if (kEnds.find(info[i]) != std::string_view::npos) cuts.push_back(i);
  cuts.push_back(info.size());
  for (std::size_t a = 0; a + 1 < cuts.size(); ++a)
    for (std::size_t b = a + 1; b < cuts.size(); ++b) {
      std::size_t from = a == 0 ? 0 : cuts[a] + 1;
      if (from < cuts[b]) add(info.substr(from, cuts[b] - from));
      if (b - a > 8) break;  // a bounded number of pieces, whatever the text
    }
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  return pieces;
}

namespace {

// A connect_timeout value as libpq reads it: an int in decimal, white space around it allowed;
// anything else (an empty text too) fails, as libpq fails the connection. 1 second means 2, 0 or
// less none.
std::optional<int> connect_timeout_value(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || n != static_cast<int>(n)) return std::nullopt;
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end) return std::nullopt;
  return n <= 0 ? 0 : n < 2 ? 2 : static_cast<int>(n);
}

}  // namespace

ConnInfo check_conninfo(const Libpq& lib, const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = lib.PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = trimmed(err);
    if (err) lib.PQfreemem(err);
    throw DatabaseError(Category::Interface, "invalid connection string: " + conninfo_problem(msg));
  }
  ConnInfo info;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val && std::strcmp(o->keyword, "password") == 0) info.secret = o->val;
  lib.PQconninfoFree(opts);
  info.userinfo = uri_userinfo_pieces(conninfo);
  return info;
}

std::optional<int> resolved_connect_timeout(const Libpq& lib, PGconn* conn, const std::string& conninfo) {
  auto value_of = [&lib](PQconninfoOption* opts) {
    std::optional<std::string> v;
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
      if (o->val && std::strcmp(o->keyword, "connect_timeout") == 0) v = o->val;
    if (opts) lib.PQconninfoFree(opts);
    return v;
  };
  // What libpq took: the string's, else the service file's, else the environment's (set but
  // empty counts, as libpq has it).
  const std::optional<std::string> timeout = value_of(lib.PQconninfo(conn));
  if (!timeout) return std::nullopt;
  if (const std::optional<int> seconds = connect_timeout_value(timeout->c_str())) return seconds;
  // Where the refused value came from, for the message (never the value: it may be anything).
  std::string where = "invalid connect_timeout in the connection service file:";
  if (value_of(lib.PQconninfoParse(conninfo.c_str(), nullptr)))
    where = "invalid connection string: connect_timeout is";
  else if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env && *timeout == env)
    where = "invalid PGCONNECT_TIMEOUT in the environment:";
  throw DatabaseError(Category::Interface, where + " not a whole number of seconds");
}

namespace {

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// One host of the list libpq tries in turn.
struct HostEntry {
  std::string host, hostaddr, port;
  bool tried = false;
};

// The hosts of a started connection as libpq resolved them (its host, hostaddr and port lists:
// the string's, its service file's, the environment's); empty when libpq cannot tell which host a
// connection is on. `single_port`: one port (or none) for every host.
std::vector<HostEntry> host_list(const Libpq& lib, PGconn* conn, bool& single_port) {
  std::vector<HostEntry> hosts;
  if (!lib.PQhost || !lib.PQport) return hosts;
  std::string host, hostaddr, port;
  PQconninfoOption* opts = lib.PQconninfo(conn);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "hostaddr") == 0) hostaddr = o->val;
    if (std::strcmp(o->keyword, "port") == 0) port = o->val;
  }
  if (opts) lib.PQconninfoFree(opts);
  const auto names = split_list(host), addrs = split_list(hostaddr), ports = split_list(port);
  const std::size_t n = std::max(names.size(), addrs.size());
  single_port = ports.size() <= 1;
  if (n < 2 || (!names.empty() && !addrs.empty() && names.size() != addrs.size()) || (!single_port && ports.size() != n))
    return hosts;  // one host, or lists libpq refuses anyway
  for (std::size_t i = 0; i < n; ++i)
    hosts.push_back({i < names.size() ? names[i] : "", i < addrs.size() ? addrs[i] : "",
                     single_port ? "" : ports[i]});
  return hosts;
}

std::string joined(const std::vector<HostEntry>& hosts, std::string HostEntry::*field) {
  std::string out;
  bool first = true, any = false;
  for (const HostEntry& h : hosts) {
    if (h.tried) continue;
    if (!first) out += ',';
    out += h.*field;
    any = any || !(h.*field).empty();
    first = false;
  }
  return any ? out : std::string();
}

// Gives up on the host being tried: its connect time-out passed.
struct HostTimedOut {};

}  // namespace

Connection::Connection(const Libpq& lib, const std::string& conninfo, const ConnInfo& info, const StopCheck& stop,
                       std::atomic<std::uint64_t>* traffic, const ServerAddress* at)
    : pq_(lib), secret_(info.secret), userinfo_(info.userinfo), traffic_(traffic) {
  std::vector<const char*> keys = {"dbname", "client_encoding"};
  std::vector<const char*> vals = {conninfo.c_str(), "UTF8"};
  if (at)
    for (auto& [key, value] : *at) {  // after dbname: they replace the string's own
      keys.push_back(key.c_str());
      vals.push_back(value.c_str());
    }
  const std::size_t fixed_keys = keys.size();
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  conn_ = pq_.PQconnectStartParams(keys.data(), vals.data(), 1);
  if (!conn_) throw DatabaseError(Category::Operational, "out of memory starting a connection");
  try {
    connect_timeout_s_ = resolved_connect_timeout(pq_, conn_, conninfo);
    if (pq_.PQstatus(conn_) == CONNECTION_BAD) fail_connection("connection failed");
    const int bound = connect_timeout_s_.value_or(0) > 0 ? *connect_timeout_s_ : info.unbounded_connect_s;
    // As libpq's own connect: the time-out counts for each host (and each address of one) anew,
    // and a host that takes longer is given up for the next; libpq's non-blocking connect leaves
    // both to its caller. The hosts not tried yet are started again as a list of their own.
    bool single_port = true;
    std::vector<HostEntry> hosts = at ? std::vector<HostEntry>{} : host_list(pq_, conn_, single_port);
    std::string on_host, on_port, on_addr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
    auto follow_host = [&] {
      if (!pq_.PQhost || !pq_.PQport) return;
      const char* h = pq_.PQhost(conn_);
      const char* p = pq_.PQport(conn_);
      const char* a = pq_.PQhostaddr ? pq_.PQhostaddr(conn_) : nullptr;
      std::string host = h ? h : "", port = p ? p : "", addr = a ? a : "";
      if (host == on_host && port == on_port && addr == on_addr) return;
      const bool next_entry = host != on_host || port != on_port;  // not another address of one host
      on_host = host, on_port = port, on_addr = addr;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
      if (!next_entry) return;
      // The entry libpq is on, else (an entry libpq names otherwise: an empty one is its default
      // socket folder) the first not tried yet: libpq goes down the list in order.
      auto on = std::find_if(hosts.begin(), hosts.end(), [&](const HostEntry& e) {
        return !e.tried && (e.host == host || (e.host.empty() && e.hostaddr == host)) && (e.port.empty() || e.port == port);
      });
      if (on == hosts.end()) on = std::find_if(hosts.begin(), hosts.end(), [](const HostEntry& e) { return !e.tried; });
      if (on != hosts.end()) on->tried = true;
    };
    auto untried = [&] { return std::count_if(hosts.begin(), hosts.end(), [](const HostEntry& e) { return !e.tried; }); };
    auto untried_at_start = untried();
    auto timed_stop = [&] {
      if (bound > 0 && std::chrono::steady_clock::now() >= deadline) throw HostTimedOut{};
      return stop && stop();
    };
    std::vector<std::string> list;  // the hosts left, kept while their connection starts
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) fail_connection("connection failed");
      follow_host();
      try {
        wait_socket(st == PGRES_POLLING_WRITING, timed_stop);
      } catch (const HostTimedOut&) {
        // Each start gives up at least one host, so a list is gone through once.
        if (untried() == untried_at_start && untried() > 0)
          std::find_if(hosts.begin(), hosts.end(), [](const HostEntry& e) { return !e.tried; })->tried = true;
        if (untried() == 0) {
          DatabaseError e(Category::Operational, "timeout expired while connecting to the server");
          e.sqlstate = "08001";
          throw e;
        }
        keys.resize(fixed_keys);
        vals.resize(fixed_keys);
        list = {joined(hosts, &HostEntry::host), joined(hosts, &HostEntry::hostaddr),
                single_port ? std::string() : joined(hosts, &HostEntry::port)};
        const char* names[] = {"host", "hostaddr", "port"};
        for (int i = 0; i < 3; ++i)
          if (!list[i].empty()) {  // after dbname: they replace the string's own
            keys.push_back(names[i]);
            vals.push_back(list[i].c_str());
          }
        keys.push_back(nullptr);
        vals.push_back(nullptr);
        pq_.PQfinish(conn_);
        conn_ = pq_.PQconnectStartParams(keys.data(), vals.data(), 1);
        if (!conn_) throw DatabaseError(Category::Operational, "out of memory starting a connection");
        if (pq_.PQstatus(conn_) == CONNECTION_BAD) fail_connection("connection failed");
        on_host.clear(), on_port.clear(), on_addr.clear();
        untried_at_start = untried();
        st = PGRES_POLLING_WRITING;
        continue;
      }
      st = pq_.PQconnectPoll(conn_);
    }
    if (pq_.PQsetnonblocking(conn_, 1) != 0) fail_connection("cannot switch the connection to non-blocking mode");
    // Server notices ("relation already exists, skipping") are not errors: nobody is told. A
    // FATAL one is the server ending the connection while it is idle.
    pq_.PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    pq_.PQsetNoticeReceiver(
        conn_,
        [](void* arg, const PGresult* r) {
          auto* self = static_cast<Connection*>(arg);
          const char* sev = self->pq_.PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
          if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) self->ended_by_server_ = true;
        },
        this);
    connected_ = true;
  } catch (...) {
    pq_.PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (!conn_) return;
  // A stop dropped it: whatever the server still runs of it (a wait on a lock, which never
  // reads the socket) is cancelled first, so no backend stays behind once it is let go.
  if (dropped_) let_go();
  pq_.PQfinish(conn_);
}

ServerAddress Connection::address() const {
  if (!conn_ || !pq_.PQhost) return {};
  const char* host = pq_.PQhost(conn_);
  const char* addr = pq_.PQhostaddr(conn_);
  const char* port = pq_.PQport(conn_);
  if (!host || !*host || !port) return {};
  ServerAddress a = {{"host", host}, {"port", port}};
  if (host[0] == '/' || host[0] == '@') return a;  // a socket: no lookup
  if (!addr || !*addr) return {};
  a.emplace_back("hostaddr", addr);
  return a;
}

int Connection::backend_pid() const { return conn_ ? pq_.PQbackendPID(conn_) : 0; }

bool Connection::usable() const {
  return conn_ && !dropped_ && !cancel_unconfirmed_ && pq_.PQstatus(conn_) == CONNECTION_OK &&
         pq_.PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

void Connection::check_alive() {
  // What has come is read and parsed (PQisBusy parses; a FATAL message while idle reaches the
  // notice receiver) until nothing more waits; the end of the stream makes the status bad.
  for (int round = 0; round < 8 && pq_.PQstatus(conn_) == CONNECTION_OK && !ended_by_server_; ++round) {
    pollfd p{pq_.PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) break;
    if (poll(&p, 1, 0) <= 0) return;  // nothing came: as alive as can be told without a round trip
    if (!pq_.PQconsumeInput(conn_)) break;
    pq_.PQisBusy(conn_);
  }
  if (pq_.PQstatus(conn_) == CONNECTION_OK && !ended_by_server_) return;
  std::string msg = trimmed(pq_.PQerrorMessage(conn_));
  throw NotSent(redact(msg.empty() ? "server closed the connection" : msg));
}

// The password where it stands in a connection string, and its exact text as a whole word only
// (a password "e" must not turn "connection" into "conn***ction").
std::string Connection::redact(std::string text) const {
  text = secrets::redact_password(std::move(text), secret_);
  for (const std::string& piece : userinfo_) text = secrets::redact_password(std::move(text), piece);
  return text;
}

void Connection::fail_connection(const std::string& what) {
  std::string msg = trimmed(conn_ ? pq_.PQerrorMessage(conn_) : nullptr);
  DatabaseError e(Category::Operational, redact(msg.empty() ? what : msg));
  e.sqlstate = "08006";
  throw e;
}

// Waits until the socket is ready, in slices. The stop check is asked on every pass, busy or
// not: while connecting a stop ends the call; afterwards the statement in progress is cancelled
// (again while it runs on, see cancel_again) and the wait goes on until the server has answered,
// at most kCancelGraceMs from the stop.
void Connection::wait_socket(bool write, const StopCheck& stop) {
  int fd = pq_.PQsocket(conn_);
  if (fd < 0) fail_connection("connection has no socket");
  for (;;) {
    if (stop && !stopping_ && stop()) {
      if (!connected_) throw sql::Interrupted();
      // Nothing can be committed before COMMIT is sent: the server rolls back a dropped
      // connection's transaction, so there is no answer to wait for.
      if (drop_on_stop_) abandon();
      stopping_ = true;
      grace_end_ = Clock::now() + Ms(kCancelGraceMs);
      cancel_again(true);
    } else if (stopping_) {
      cancel_again(false);
    }
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, kSliceMs);
    if (r > 0) {
      moved();
      return;
    }
    if (r < 0 && errno != EINTR) fail_connection("poll on the connection failed");
    if (stopping_) {
      if (Clock::now() >= grace_end_) {
        // The server answers neither the statement nor its cancel: the connection is given up,
        // and with it any knowledge of whether the statement was done.
        pq_.PQfinish(conn_);
        conn_ = nullptr;
        throw OutcomeUnknown(
            "the server did not answer after the operation was cancelled: whether it was done is not known");
      }
    }
  }
}

void Connection::abandon() {
  // Nothing more is sent on it, so nothing of it can be committed from here on: the caller has
  // its answer now, and the destructor cancels and closes.
  dropped_ = true;
  throw sql::Interrupted();
}

void Connection::cancel_again(bool first) {
  // The server drops a cancel that reaches the backend while it waits for the next statement,
  // so one that came before the statement was read is lost. One the server did not even take
  // (it answers nothing) is not repeated: another would wait as long for nothing.
  if (!first && !(cancel_taken_ && Clock::now() - cancel_sent_ >= Ms(kCancelRepeatMs))) return;
  cancel_taken_ = cancel_running(kCancelRequestMs);
  if (!cancel_taken_) cancel_unconfirmed_ = true;  // it may still arrive: the connection is not reused
  cancel_sent_ = Clock::now();
}

void Connection::let_go() {
  int fd = pq_.PQsocket(conn_);
  if (fd < 0) return;
  auto end = Clock::now() + Ms(kLeaveMs);
  // The backend ends when it next reads (the end of its input); one busy with the statement
  // (a wait on a lock never reads) is cancelled first. What it still sends is read and dropped,
  // so it is never held up writing; the end of the stream is the backend gone.
  shutdown(fd, SHUT_WR);
  if (leave_at_once_) {
    cancel_running(kLeaveAtOnceMs);
    return;
  }
  cancel_again(true);
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      moved();
    }
    cancel_again(false);
  }
}

namespace {

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The leading fields of libpq's PGcancel in the libraries without a non-blocking cancel (10 to
// 16): the server's address and the backend's pid and key.
struct CancelKey {
  struct {
    sockaddr_storage addr;
    socklen_t len;
  } raddr;
  int backend_pid;
  int backend_key;
};

// Sends the CancelRequest packet itself over a non-blocking socket, waiting at most until
// `deadline` for the connection and for the server to close it (the request handled).
// True once the server closed it.
bool send_cancel_request(const CancelKey& k, Clock::time_point deadline) {
  int fd = socket(k.raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      int r = poll(&p, 1, ms_left(deadline));
      if (r >= 0 || errno != EINTR) return r > 0;
    }
  };
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&k.raddr.addr), k.raddr.len) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EAGAIN) && wait(POLLOUT)) {
    int err = 0;
    socklen_t len = sizeof err;
    connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  bool taken = false;
  if (connected) {
    std::uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<std::uint32_t>(k.backend_pid)),
                               htonl(static_cast<std::uint32_t>(k.backend_key))};
    if (send(fd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet)) {
      char byte;
      ssize_t n = 1;
      while (wait(POLLIN) && (n = recv(fd, &byte, 1, 0)) > 0) {
      }
      taken = n == 0;
    }
  }
  close(fd);
  return taken;
}

}  // namespace

// Asks the server to cancel the running statement, on a connection of its own. The request is
// bounded (kCancelRequestMs): a server that stopped answering, or a host that is gone, never
// holds it for the operating system's connect time-out.
bool Connection::cancel_running(int wait_ms) {
  if (!conn_) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  if (pq_.PQcancelCreate) {
    void* cc = pq_.PQcancelCreate(conn_);
    if (!cc) return false;
    bool taken = false;
    if (pq_.PQcancelStart(cc)) {
      for (;;) {
        PostgresPollingStatusType st = pq_.PQcancelPoll(cc);
        taken = st == PGRES_POLLING_OK;
        if (st == PGRES_POLLING_OK || st == PGRES_POLLING_FAILED) break;
        pollfd p{pq_.PQcancelSocket(cc), static_cast<short>(st == PGRES_POLLING_WRITING ? POLLOUT : POLLIN), 0};
        int left = ms_left(deadline);
        if (p.fd < 0 || left == 0) break;
        poll(&p, 1, left);
      }
    }
    pq_.PQcancelFinish(cc);
    return taken;
  }
  PGcancel* c = pq_.PQgetCancel(conn_);
  if (!c) return false;
  CancelKey k;
  std::memcpy(&k, c, sizeof k);
  int family = k.raddr.addr.ss_family;
  if (k.backend_pid == pq_.PQbackendPID(conn_) && k.raddr.len > 0 && k.raddr.len <= sizeof k.raddr.addr &&
      (family == AF_UNIX || family == AF_INET || family == AF_INET6)) {
    pq_.PQfreeCancel(c);
    return send_cancel_request(k, deadline);
  }
  // A library of another shape: its own (blocking) request.
  char err[256];
  bool taken = pq_.PQcancel(c, err, sizeof err) == 1;
  pq_.PQfreeCancel(c);
  return taken;
}

// Sends what libpq holds. A stop before the last byte is out drops the connection: the
// statement (or the pipeline's sync) never reached the server whole, so nothing is committed.
void Connection::flush(const StopCheck& stop) {
  for (;;) {
    int r = pq_.PQflush(conn_);
    if (r == 0) return;
    if (r < 0) fail_connection("sending to the server failed");
    if (stop && stop()) abandon();  // bytes are left, the last message among them
    // Read while waiting to write, so that a server blocked on its own output never stalls us.
    int fd = pq_.PQsocket(conn_);
    pollfd p{fd, POLLIN | POLLOUT, 0};
    int n = poll(&p, 1, kSliceMs);
    if (n > 0) moved();
    if (n > 0 && (p.revents & POLLIN) && !pq_.PQconsumeInput(conn_)) fail_connection("reading from the server failed");
  }
}

PGresult* Connection::next_result(const StopCheck& stop) {
  while (pq_.PQisBusy(conn_)) {
    wait_socket(false, stop);
    if (!pq_.PQconsumeInput(conn_)) fail_connection("reading from the server failed");
  }
  return pq_.PQgetResult(conn_);
}

namespace {

// Keeps one PGresult for the length of a scope.
struct Result {
  const Libpq& pq;
  PGresult* r;
  ~Result() {
    if (r) pq.PQclear(r);
  }
};

DatabaseError server_error(const Libpq& pq, PGresult* r) {
  const char* primary = pq.PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? primary : trimmed(pq.PQresultErrorMessage(r));
  const char* state = pq.PQresultErrorField(r, PG_DIAG_SQLSTATE);
  DatabaseError e(category_of(state ? state : ""), message);
  e.sqlstate = state ? state : "";
  if (const char* d = pq.PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) e.detail = d;
  if (const char* h = pq.PQresultErrorField(r, PG_DIAG_MESSAGE_HINT)) e.hint = h;
  return e;
}

void append_rows(const Libpq& pq, PGresult* r, sql::Rows& rows) {
  int nf = pq.PQnfields(r);
  int nt = pq.PQntuples(r);
  std::vector<unsigned> types(static_cast<std::size_t>(nf));
  if (rows.columns.empty()) {
    for (int c = 0; c < nf; ++c) rows.columns.emplace_back(pq.PQfname(r, c));
  }
  for (int c = 0; c < nf; ++c) types[static_cast<std::size_t>(c)] = pq.PQftype(r, c);
  rows.cells.reserve(rows.cells.size() + static_cast<std::size_t>(nf) * static_cast<std::size_t>(nt));
  for (int t = 0; t < nt; ++t)
    for (int c = 0; c < nf; ++c) {
      if (pq.PQgetisnull(r, t, c)) {
        rows.cells.emplace_back();
        continue;
      }
      rows.cells.push_back(decode_binary(types[static_cast<std::size_t>(c)], pq.PQgetvalue(r, t, c),
                                         pq.PQgetlength(r, t, c)));
    }
}

}  // namespace

sql::Rows Connection::query(const std::string& sql, const sql::Params& params, const StopCheck& stop) {
  sent_ = false;
  Encoded enc(params);
  check_alive();
  stopping_ = false;
  if (!pq_.PQsendQueryParams(conn_, sql.c_str(), enc.count(), enc.type_array(), enc.values.data(), enc.lengths.data(),
                             enc.formats.data(), 1))
    fail_connection("sending the statement failed");
  flush(stop);
  sent_ = true;
  sql::Rows rows;
  std::optional<DatabaseError> error;
  while (PGresult* raw = next_result(stop)) {
    Result r{pq_, raw};
    ExecStatusType st = pq_.PQresultStatus(raw);
    if (st == PGRES_TUPLES_OK) {
      if (!error) append_rows(pq_, raw, rows);
    } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !error) {
      error = server_error(pq_, raw);
    }
  }
  // Stopped: a statement that ended anyway is done and returns as usual.
  if (error && stopping_) throw sql::Interrupted();
  if (error) throw *error;
  return rows;
}

sql::Rows Connection::read(const std::string& sql, const sql::Params& params, const StopCheck& stop) {
  Flag drop(drop_on_stop_, true);  // it changes nothing: a stop has no outcome to wait for
  return query(sql, params, stop);
}

void Connection::write(const std::string& sql, const sql::Params& params, const StopCheck& stop) {
  committing([&] { query(sql, params, stop); });
}

void Connection::script(const std::string& sql, const StopCheck& stop, bool drop_on_stop) {
  Flag drop(drop_on_stop_, drop_on_stop_ || drop_on_stop);
  check_alive();
  stopping_ = false;
  if (!pq_.PQsendQuery(conn_, sql.c_str())) fail_connection("sending the statement failed");
  flush(stop);
  std::optional<DatabaseError> error;
  while (PGresult* raw = next_result(stop)) {
    Result r{pq_, raw};
    ExecStatusType st = pq_.PQresultStatus(raw);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !error)
      error = server_error(pq_, raw);
  }
  if (error && stopping_) throw sql::Interrupted();
  if (error) throw *error;
}

void Connection::run_all(const std::vector<Statement>& statements, const StopCheck& stop) {
  if (!pq_.PQenterPipelineMode) {
    // Older libpq: one statement at a time inside an explicit transaction.
    in_transaction(stop, [&] {
      for (const Statement& st : statements) query(st.sql, st.params, stop);
    });
    return;
  }
  // Every value is encoded before anything is sent, so a value that cannot be sent fails the
  // call with nothing written.
  std::vector<Encoded> encoded;
  encoded.reserve(statements.size());
  for (const Statement& st : statements) encoded.emplace_back(st.params);
  // Pipeline: everything up to the one sync runs as one implicit transaction, so a failing
  // statement rolls back the ones before it and the server skips the rest.
  check_alive();
  stopping_ = false;
  sent_ = false;
  if (!pq_.PQenterPipelineMode(conn_)) fail_connection("cannot enter pipeline mode");
  bool sent = true;
  for (std::size_t i = 0; sent && i < statements.size(); ++i) {
    if (stop && stop()) abandon();  // no sync was sent: the server rolls back what it ran
    const Encoded& enc = encoded[i];
    sent = pq_.PQsendQueryParams(conn_, statements[i].sql.c_str(), enc.count(), enc.type_array(), enc.values.data(),
                                 enc.lengths.data(), enc.formats.data(), 1) != 0;
    flush(stop);
  }
  if (!sent || !pq_.PQpipelineSync(conn_)) fail_connection("sending the statement failed");
  flush(stop);
  sent_ = true;
  std::optional<DatabaseError> error;
  committing([&] {
    for (;;) {
      PGresult* raw = next_result(stop);
      if (!raw) {  // end of one statement's results
        // A connection the server ended (its FATAL error read) never answers the sync.
        if (pq_.PQstatus(conn_) != CONNECTION_OK) {
          if (error) throw *error;
          fail_connection("the server closed the connection");
        }
        continue;
      }
      Result r{pq_, raw};
      ExecStatusType st = pq_.PQresultStatus(raw);
      if (st == PGRES_PIPELINE_SYNC) break;
      if (st == PGRES_FATAL_ERROR && !error) error = server_error(pq_, raw);
    }
  });
  pq_.PQexitPipelineMode(conn_);
  // Stopped after the sync was out: the server's answer tells whether the cancel came in time
  // (an error, the transaction rolled back) or the transaction had already been committed.
  if (error && stopping_) throw sql::Interrupted();
  if (error) throw *error;
}

void Connection::copy_in(const std::string& sql, const std::vector<std::string>& pieces, const StopCheck& stop) {
  if (pieces.size() == 1) {
    check_alive();
    committing([&] { copy_one(sql, pieces[0], stop); });
    return;
  }
  // A stop once COMMIT is out: the server's answer decides.
  in_transaction(stop, [&] {
    for (const std::string& piece : pieces) {
      // Stopped before COMMIT is sent: dropping the connection rolls the transaction back.
      if (stop && stop()) abandon();
      copy_one(sql, piece, stop);
    }
    if (stop && stop()) abandon();
  });
}

void Connection::in_transaction(const StopCheck& stop, const std::function<void()>& body) {
  drop_on_stop_ = true;
  try {
    query("BEGIN", {}, stop);
    body();
  } catch (...) {
    drop_on_stop_ = false;
    if (conn_ && !dropped_ && pq_.PQstatus(conn_) == CONNECTION_OK) {
      try {
        query("ROLLBACK", {}, {});
      } catch (const std::exception&) {
        // the error that ended the body is the one to report
      }
    }
    throw;
  }
  drop_on_stop_ = false;
  committing([&] { query("COMMIT", {}, stop); });
}

void Connection::committing(const std::function<void()>& send_and_read) {
  try {
    send_and_read();
  } catch (const OutcomeUnknown&) {
    throw;
  } catch (const NotSent&) {
    throw;
  } catch (const DatabaseError& e) {
    if (!sent_ || (conn_ && !dropped_ && pq_.PQstatus(conn_) == CONNECTION_OK)) throw;
    // The server may have committed just before the connection ended (a restart, a
    // termination): its last words do not tell.
    OutcomeUnknown lost("the connection ended before the server answered (" + std::string(e.what()) +
                        "): whether it was done is not known");
    lost.detail = e.detail;
    throw lost;
  }
}

void Connection::copy_one(const std::string& sql, std::string_view data, const StopCheck& stop) {
  stopping_ = false;
  sent_ = false;
  std::optional<DatabaseError> error;
  bool ended = false;  // the COPY ended before all its data was sent (an error should wait)
  {
    // Nothing of the COPY can be committed before its end of data is out: until then a stop
    // drops the connection, also while the server has not yet answered the statement.
    Flag drop(drop_on_stop_, true);
    if (!pq_.PQsendQuery(conn_, sql.c_str())) fail_connection("sending the statement failed");
    flush(stop);
    PGresult* first = next_result(stop);
    if (!first) fail_connection("the server did not answer the statement");
    bool copying = pq_.PQresultStatus(first) == PGRES_COPY_IN;
    if (!copying) error = server_error(pq_, first);
    pq_.PQclear(first);
    if (copying) {
      constexpr std::size_t kSlice = std::size_t{1} << 18;
      std::size_t pos = 0;
      while (pos < data.size()) {
        if (stop && stop()) abandon();
        std::size_t n = std::min(kSlice, data.size() - pos);
        int r = pq_.PQputCopyData(conn_, data.data() + pos, static_cast<int>(n));
        if (r < 0) {
          ended = true;
          break;
        }
        if (r > 0) pos += n;
        flush(stop);
      }
      if (stop && stop()) abandon();
      if (!ended) {
        int r;
        while ((r = pq_.PQputCopyEnd(conn_, nullptr)) == 0) flush(stop);
        if (r < 0) ended = true;
      }
      if (ended && pq_.PQstatus(conn_) != CONNECTION_OK) fail_connection("sending to the server failed");
      flush(stop);
      sent_ = !ended;
    }
  }
  // Everything is sent: a stop from here on cancels the COPY on the server, whose answer decides.
  while (PGresult* raw = next_result(stop)) {
    Result r{pq_, raw};
    ExecStatusType st = pq_.PQresultStatus(raw);
    if (st == PGRES_COPY_IN) fail_connection("the server kept waiting for COPY data");
    if (st != PGRES_COMMAND_OK && !error) error = server_error(pq_, raw);
  }
  if (ended && !error) fail_connection("sending to the server failed");
  if (error && stopping_) throw sql::Interrupted();
  if (error) throw *error;
}

}  // namespace tarvik::logging::pg
