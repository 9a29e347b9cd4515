// The SQLite side of the session store: one short-lived connection per operation, every value
// a bound parameter, writes in one transaction each. Waits for another writer's lock last at
// most five seconds; a caller's stop check is asked between slices of every wait and every so
// often while a statement runs, and a stop ends the operation with sql::Interrupted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvik/logging/store/sql_value.hpp"

struct sqlite3;

namespace tarvik::logging::sqlite {

// Asked from the operation's own thread; true means stop now.
using StopCheck = std::function<bool()>;

constexpr int kBusyTimeoutMs = 5000;

// How a connection opens its file. read_only: neither the file nor its -wal is ever written (no
// checkpoint, no rollback), though SQLite may leave the -shm index (and an empty -wal) it made
// for a file in WAL mode. A file whose log index cannot be made (a read-only medium or folder) is
// read as an unchanging file only when nothing beside it holds rows: a -wal with content or a
// hot rollback journal is UnreadableCompanion, never read past.
enum class Access { read_write, read_only };

// A read-only open met a file beside the store holding rows a reader cannot take in: a hot
// rollback journal (`journal`) or a write-ahead log whose index cannot be made. The text is
// SQLite's own reason for the first refusal.
class UnreadableCompanion : public sql::DatabaseError {
 public:
  UnreadableCompanion(bool journal, const std::string& why)
      : sql::DatabaseError(Category::Operational, why), journal(journal) {}
  bool journal;
};

class Connection {
 public:
  // Opens the database file (read_write: created when missing). The one place the library opens
  // an SQLite file.
  Connection(const std::string& path, StopCheck stop, Access access = Access::read_write);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A multi-statement text without parameters; each statement takes effect as it runs.
  void script(const std::string& sql);
  // One statement with its parameters; the rows it yields, if any.
  sql::Rows query(const std::string& sql, const sql::Params& params);
  // One statement's rows one at a time (`row` gets its cells): a read of any size in the memory
  // of one row.
  void each(const std::string& sql, const sql::Params& params, const std::function<void(const std::vector<sql::Cell>&)>& row);
  // One statement prepared once and run once per parameter list, in order.
  void run_many(const std::string& sql, const std::vector<sql::Params>& rows);

  // One slice of the busy wait, outside a statement (the same budget and stop check as SQLite's
  // own waits): false once the wait is over; sql::Interrupted when stopped.
  bool wait_for_lock(int attempt);

  void begin();
  bool in_transaction() const;
  void commit();
  void rollback() noexcept;

 private:
  [[noreturn]] void fail(int rc);
  int open_with(const std::string& name, int flags);
  void open_read_only(const std::string& path);
  void close() noexcept;
  static int on_busy(void* self, int attempts);
  static int on_progress(void* self);
  bool stop_requested();

  sqlite3* db_ = nullptr;
  StopCheck stop_;
  bool stopped_ = false;
  long long busy_waited_ms_ = 0;
  long long next_check_us_ = 0;
};

// The database file of one store. Every call opens its own connection and closes it before it
// returns, so one object may be used from any number of threads at once.
class Database {
 public:
  explicit Database(std::string path) : path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

  // Runs the table script, then switches the file to write-ahead logging.
  void init(const std::string& schema, const StopCheck& stop) const;
  // Adds a column to a table made before it (`add`: the ALTER TABLE statement), once whoever
  // opens the file first: the table's columns are read again inside the write transaction, so
  // openers at once wait for each other and only the first adds it.
  void add_column(const std::string& table, const std::string& column, const std::string& add,
                  const StopCheck& stop) const;
  // One write in one transaction, committed before returning; rolled back on any failure.
  void execute(const std::string& sql, const sql::Params& params, const StopCheck& stop) const;
  // The statement once per parameter list, all in one transaction: every row or none.
  void execute_many(const std::string& sql, const std::vector<sql::Params>& rows, const StopCheck& stop) const;
  // A read: every row of the result.
  sql::Rows fetch(const std::string& sql, const sql::Params& params, const StopCheck& stop) const;

 private:
  std::string path_;
};

// "SQLITE_CONSTRAINT_NOTNULL" and the like for an extended result code.
std::string result_code_name(int code);

}  // namespace tarvik::logging::sqlite
