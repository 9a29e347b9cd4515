#include "tarvik/logging/store/sqlite_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

namespace tarvik::logging::sqlite {

namespace {

using sql::DatabaseError;
using Category = DatabaseError::Category;

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How the host's sqlite3 module classes a result code.
Category category_of(int code) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT: return Category::Integrity;
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return Category::Internal;
    case SQLITE_NOMEM: return Category::Database;
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: return Category::Data;
    case SQLITE_MISUSE: return Category::Programming;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return Category::Database;
    default: return Category::Operational;
  }
}

// Keeps a statement for the length of one call.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

constexpr int kProgressOps = 1000;
constexpr long long kCheckEveryUs = 50'000;

}  // namespace

std::string result_code_name(int code) {
  struct Name {
    int code;
    const char* name;
  };
  static const Name kExtended[] = {
      {SQLITE_CONSTRAINT_NOTNULL, "SQLITE_CONSTRAINT_NOTNULL"},
      {SQLITE_CONSTRAINT_PRIMARYKEY, "SQLITE_CONSTRAINT_PRIMARYKEY"},
      {SQLITE_CONSTRAINT_UNIQUE, "SQLITE_CONSTRAINT_UNIQUE"},
      {SQLITE_CONSTRAINT_FOREIGNKEY, "SQLITE_CONSTRAINT_FOREIGNKEY"},
      {SQLITE_CONSTRAINT_CHECK, "SQLITE_CONSTRAINT_CHECK"},
      {SQLITE_CANTOPEN_ISDIR, "SQLITE_CANTOPEN_ISDIR"},
      {SQLITE_READONLY_DBMOVED, "SQLITE_READONLY_DBMOVED"},
  };
  static const Name kPrimary[] = {
      {SQLITE_ERROR, "SQLITE_ERROR"},       {SQLITE_INTERNAL, "SQLITE_INTERNAL"},
      {SQLITE_PERM, "SQLITE_PERM"},         {SQLITE_ABORT, "SQLITE_ABORT"},
      {SQLITE_BUSY, "SQLITE_BUSY"},         {SQLITE_LOCKED, "SQLITE_LOCKED"},
      {SQLITE_NOMEM, "SQLITE_NOMEM"},       {SQLITE_READONLY, "SQLITE_READONLY"},
      {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"}, {SQLITE_IOERR, "SQLITE_IOERR"},
      {SQLITE_CORRUPT, "SQLITE_CORRUPT"},   {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"},
      {SQLITE_FULL, "SQLITE_FULL"},         {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"},
      {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"}, {SQLITE_SCHEMA, "SQLITE_SCHEMA"},
      {SQLITE_TOOBIG, "SQLITE_TOOBIG"},     {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
      {SQLITE_MISMATCH, "SQLITE_MISMATCH"}, {SQLITE_MISUSE, "SQLITE_MISUSE"},
      {SQLITE_NOLFS, "SQLITE_NOLFS"},       {SQLITE_AUTH, "SQLITE_AUTH"},
      {SQLITE_FORMAT, "SQLITE_FORMAT"},     {SQLITE_RANGE, "SQLITE_RANGE"},
      {SQLITE_NOTADB, "SQLITE_NOTADB"},
  };
  for (const Name& n : kExtended)
    if (n.code == code) return n.name;
  for (const Name& n : kPrimary)
    if (n.code == (code & 0xff)) return n.name;
  return "SQLITE_UNKNOWN";
}

namespace {

// A path as the body of an SQLite "file:" URI: the bytes that URI reading would take as its own
// (%, ?, #) and anything outside printable ASCII percent-encoded.
std::string file_uri(const std::string& path, const char* query) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?" + query;
}

// A companion file holding rows: a -wal of any size, a journal whose header is not zeroed (a
// persisted journal's zeroed header is no transaction). One that cannot be read counts.
bool holds_content(const std::string& path, bool journal) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (st.st_size == 0) return false;
  if (!journal) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  unsigned char head[28] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n <= 0) return n < 0;
  for (ssize_t i = 0; i < n; ++i)
    if (head[i]) return true;
  return false;
}

}  // namespace

Connection::Connection(const std::string& path, StopCheck stop, Access access) : stop_(std::move(stop)) {
  try {
    if (access == Access::read_only) {
      open_read_only(path);
      return;
    }
    const int rc = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (rc != SQLITE_OK) {
      if (!db_) throw DatabaseError(Category::Database, "out of memory");
      fail(rc);
    }
  } catch (...) {
    close();  // the destructor does not run for a constructor that throws
    throw;
  }
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Opens with the handlers set; an SQLite result code.
int Connection::open_with(const std::string& name, int flags) {
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return db_ ? sqlite3_extended_errcode(db_) : rc;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, &Connection::on_busy, this);
  if (stop_) sqlite3_progress_handler(db_, kProgressOps, &Connection::on_progress, this);
  return SQLITE_OK;
}

void Connection::open_read_only(const std::string& path) {
  // Opens and reads the schema (what opening really costs); an SQLite result code.
  auto open_and_probe = [&](const char* query) {
    int rc = open_with(file_uri(path, query), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc;
  };
  int rc = open_and_probe("mode=ro");
  if (rc == SQLITE_OK) return;
  const int primary = rc & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_PERM) fail(rc);
  const std::string why = db_ ? sqlite3_errmsg(db_) : "cannot open";
  close();
  if (stop_requested()) throw sql::Interrupted();
  if (holds_content(path + "-journal", true)) throw UnreadableCompanion(true, why);
  if (holds_content(path + "-wal", false)) throw UnreadableCompanion(false, why);
  rc = open_and_probe("mode=ro&immutable=1");
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::fail(int rc) {
  if (stopped_) {
    rollback();
    throw sql::Interrupted();
  }
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if (code == SQLITE_OK) code = rc;
  std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  DatabaseError e(category_of(code), message);
  e.sqlite_code = code;
  e.sqlite_name = result_code_name(code);
  throw e;
}

bool Connection::stop_requested() {
  if (stopped_) return true;
  if (stop_ && stop_()) stopped_ = true;
  return stopped_;
}

int Connection::on_busy(void* self, int attempts) {
  auto* c = static_cast<Connection*>(self);
  if (attempts == 0) c->busy_waited_ms_ = 0;
  if (c->busy_waited_ms_ >= kBusyTimeoutMs) return 0;
  if (c->stop_requested()) return 0;
  // Short sleeps first (most locks are held for a single commit), then 10 ms slices.
  int slice = attempts < 5 ? 1 << attempts : 10;
  std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  c->busy_waited_ms_ += slice;
  return 1;
}

bool Connection::wait_for_lock(int attempt) {
  if (on_busy(this, attempt)) return true;
  if (stopped_) throw sql::Interrupted();
  return false;
}

int Connection::on_progress(void* self) {
  auto* c = static_cast<Connection*>(self);
  long long now = now_us();
  if (now < c->next_check_us_) return 0;
  c->next_check_us_ = now + kCheckEveryUs;
  return c->stop_requested() ? 1 : 0;
}

void Connection::script(const std::string& sql) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

namespace {

void bind_all(sqlite3_stmt* s, const sql::Params& params, sqlite3* db) {
  int expected = sqlite3_bind_parameter_count(s);
  if (expected != static_cast<int>(params.size()))
    throw DatabaseError(Category::Programming, "Incorrect number of bindings supplied. The current statement uses " +
                                                   std::to_string(expected) + ", and there are " +
                                                   std::to_string(params.size()) + " supplied.");
  for (std::size_t i = 0; i < params.size(); ++i) {
    const sql::Param& p = params[i];
    int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (p.kind) {
      case sql::Param::Kind::Null: rc = sqlite3_bind_null(s, at); break;
      case sql::Param::Kind::Int: rc = sqlite3_bind_int64(s, at, p.i); break;
      case sql::Param::Kind::Float: rc = sqlite3_bind_double(s, at, p.f); break;
      case sql::Param::Kind::Text:
      case sql::Param::Kind::Json:
        rc = sqlite3_bind_text64(s, at, p.text.data(), p.text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case sql::Param::Kind::Blob: rc = sqlite3_bind_blob64(s, at, p.text.data(), p.text.size(), SQLITE_STATIC); break;
      case sql::Param::Kind::Moment:
      case sql::Param::Kind::Now:
        throw DatabaseError(Category::Interface, "time values reach SQLite as text");
    }
    if (rc != SQLITE_OK) {
      DatabaseError e(category_of(rc), sqlite3_errmsg(db));
      e.sqlite_code = rc;
      e.sqlite_name = result_code_name(rc);
      throw e;
    }
  }
}

}  // namespace

namespace {

// The current row's cell of column `c`.
sql::Cell cell_of(sqlite3_stmt* s, int c) {
  sql::Cell cell;
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER:
      cell.kind = sql::Cell::Kind::Int;
      cell.i = sqlite3_column_int64(s, c);
      break;
    case SQLITE_FLOAT:
      cell.kind = sql::Cell::Kind::Float;
      cell.f = sqlite3_column_double(s, c);
      break;
    case SQLITE_TEXT: {
      cell.kind = sql::Cell::Kind::Text;
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      cell.text.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
      break;
    }
    case SQLITE_BLOB: {
      cell.kind = sql::Cell::Kind::Blob;
      auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
      if (p) cell.text.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
      break;
    }
    default: break;
  }
  return cell;
}

}  // namespace

void Connection::each(const std::string& sql, const sql::Params& params,
                      const std::function<void(const std::vector<sql::Cell>&)>& row) {
  Statement st;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  bind_all(st.s, params, db_);
  const int ncol = sqlite3_column_count(st.s);
  std::vector<sql::Cell> cells(static_cast<std::size_t>(ncol));
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    for (int c = 0; c < ncol; ++c) cells[static_cast<std::size_t>(c)] = cell_of(st.s, c);
    row(cells);
  }
  if (rc != SQLITE_DONE) fail(rc);
}

sql::Rows Connection::query(const std::string& sql, const sql::Params& params) {
  Statement st;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  bind_all(st.s, params, db_);
  sql::Rows rows;
  int ncol = sqlite3_column_count(st.s);
  rows.columns.reserve(static_cast<std::size_t>(ncol));
  for (int c = 0; c < ncol; ++c) rows.columns.emplace_back(sqlite3_column_name(st.s, c));
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    for (int c = 0; c < ncol; ++c) {
      rows.cells.push_back(cell_of(st.s, c));
    }
  }
  if (rc != SQLITE_DONE) fail(rc);
  return rows;
}

void Connection::run_many(const std::string& sql, const std::vector<sql::Params>& rows) {
  Statement st;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  for (const sql::Params& params : rows) {
    bind_all(st.s, params, db_);
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc);
    sqlite3_reset(st.s);
  }
}

void Connection::begin() { script("BEGIN IMMEDIATE"); }
void Connection::commit() { script("COMMIT"); }
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
void Connection::rollback() noexcept {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {

// Commits when the work returns, rolls back when it throws.
template <class F>
auto in_transaction(Connection& c, F&& work) {
  c.begin();
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      c.commit();
    } else {
      auto r = work();
      c.commit();
      return r;
    }
  } catch (...) {
    c.rollback();
    throw;
  }
}

}  // namespace

void Database::init(const std::string& schema, const StopCheck& stop) const {
  Connection c(path_, stop);
  // A store of today's layout needs no write lock to open (a writer may hold it for long). A
  // statement that must write reads under a shared lock and then asks for the write lock, which
  // SQLite refuses at once ("database is locked", no busy wait) while another opener holds it:
  // then the script (each statement "if not exists") runs again in one write transaction taken
  // at its start, which waits its turn.
  try {
    c.script(schema);
  } catch (const DatabaseError& e) {
    if ((e.sqlite_code & 0xff) != SQLITE_BUSY) throw;
    in_transaction(c, [&] { c.script(schema); });
  }
  // Switching a file in rollback mode to write-ahead logging reads under a shared lock, then asks
  // for the write lock; while another connection holds that one and waits for the readers to
  // leave, SQLite refuses at once, without its busy wait (the two would wait for each other): the
  // switch is asked again once that writer is through, within the busy time-out.
  for (int attempt = 0;; ++attempt) {
    try {
      c.query("PRAGMA journal_mode=WAL", {});
      return;
    } catch (const DatabaseError& e) {
      if ((e.sqlite_code & 0xff) != SQLITE_BUSY || !c.wait_for_lock(attempt)) throw;
    }
  }
}

void Database::add_column(const std::string& table, const std::string& column, const std::string& add,
                          const StopCheck& stop) const {
  Connection c(path_, stop);
  auto has = [&] {
    const sql::Rows cols = c.query("PRAGMA table_info(" + table + ")", {});
    const std::size_t name = cols.column("name");
    for (std::size_t r = 0; r < cols.size(); ++r)
      if (cols.at(r, name).text == column) return true;
    return false;
  };
  if (has()) return;  // a store of today's layout takes no write lock
  in_transaction(c, [&] {
    if (!has()) c.query(add, {});
  });
}

void Database::execute(const std::string& sql, const sql::Params& params, const StopCheck& stop) const {
  Connection c(path_, stop);
  in_transaction(c, [&] { c.query(sql, params); });
}

void Database::execute_many(const std::string& sql, const std::vector<sql::Params>& rows, const StopCheck& stop) const {
  Connection c(path_, stop);
  in_transaction(c, [&] { c.run_many(sql, rows); });
}

sql::Rows Database::fetch(const std::string& sql, const sql::Params& params, const StopCheck& stop) const {
  Connection c(path_, stop);
  return c.query(sql, params);
}

}  // namespace tarvik::logging::sqlite
