// One PostgreSQL connection over libpq's non-blocking interface: statements with numbered
// parameters sent as text (NULL for none), results read in binary and decoded into sql::Rows.
// The caller's stop check is asked on every pass of the send and receive loops. A stop while
// nothing can be committed yet (a statement still being sent, a transaction before its COMMIT
// is sent, a COPY before its end of data, a read) drops the connection: the call throws
// sql::Interrupted at once, and the connection is let go when it is destroyed: the statement
// is cancelled on the server and its backend waited for (bounded), so none is left behind. Once a statement that
// commits is sent whole, a stop cancels it on the server and the server's answer decides: a
// statement that ended anyway returns normally (it is done), one the cancel ended throws
// sql::Interrupted (nothing of it stays).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/logging/store/pg/pg_lib.hpp"
#include "tarvik/logging/store/sql_value.hpp"

namespace tarvik::logging::pg {

using StopCheck = std::function<bool()>;

// The connection was found ended by the server (a restart, an administrator's termination)
// before a statement was sent: nothing of that statement reached the server.
class NotSent : public sql::DatabaseError {
 public:
  explicit NotSent(const std::string& message) : sql::DatabaseError(Category::Operational, message) {
    sqlstate = "08006";
  }
};

// The connection was lost after the statement that commits (COMMIT, a write or pipeline
// committed on its own) had been sent whole and before its answer: whether it was done is not
// known.
class OutcomeUnknown : public sql::DatabaseError {
 public:
  explicit OutcomeUnknown(const std::string& message) : sql::DatabaseError(Category::Operational, message) {
    sqlstate = "08007";
  }
};

// What the client needs to know of a connection string: the password it holds (empty when
// none) and, for a URI, every piece of its user information (between "://" and the last '@'
// before the path: a password holding an unencoded '/' or '@' is read by libpq as a port or a
// host, and its errors quote it), which error texts must never show; and its connect time-out.
// Connection keywords and their values (host, hostaddr, port).
using ServerAddress = std::vector<std::pair<std::string, std::string>>;

struct ConnInfo {
  std::string secret;
  std::vector<std::string> userinfo;  // longest first
  // The bound of a connect whose time-out says none (none given, or 0 or less): 0 for none.
  int unbounded_connect_s = 0;
};

// The connect time-out as libpq resolved it for a started connection (PQconninfo: the string's
// value, else its service file's, else PGCONNECT_TIMEOUT's): seconds as libpq reads them (an
// int in decimal, white space around it; 1 is 2; 0 or less: 0, no end); nullopt when none of
// them gives one. A value that is no whole number throws an interface error naming where it came
// from (libpq's non-blocking connect never reads it).
std::optional<int> resolved_connect_timeout(const Libpq& lib, PGconn* conn, const std::string& conninfo);

// The pieces of a URI's user information (see ConnInfo), longest first; none for key=value.
std::vector<std::string> uri_userinfo_pieces(std::string_view conninfo);

// The connection string checked by libpq's own parser. A string it refuses throws an
// interface error whose text quotes nothing of the string.
ConnInfo check_conninfo(const Libpq& lib, const std::string& conninfo);

// The problem libpq's refusal of a connection string names, in the store's own words (known
// beginnings of libpq's English messages; anything else: that libpq could not parse it). Never
// any of the message's quoted text. Exposed for the fuzz target.
std::string conninfo_problem(std::string_view libpq_message);

// One statement with its values, for a list of statements run together.
struct Statement {
  std::string sql;
  sql::Params params;
};

class Connection {
 public:
  // Connects (client encoding UTF8). Throws an operational DatabaseError when the server
  // cannot be reached or refuses, sql::Interrupted when stopped first. `traffic`, when given,
  // counts every pass that moved bytes to or from the server.
  // `at`: the server to reach (see address()), in place of the string's hosts and ports.
  Connection(const Libpq& lib, const std::string& conninfo, const ConnInfo& info, const StopCheck& stop,
             std::atomic<std::uint64_t>* traffic = nullptr, const ServerAddress* at = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Still connected, outside any transaction, not dropped by a stop, and no cancel request of
  // it left unconfirmed: the server may run such a request late, and it would then cancel
  // whatever statement runs on the connection at that moment, one that nobody stopped.
  bool usable() const;

  // A dropped connection is then let go at once: the cancel of what the server runs of it is
  // sent, its answer and the backend's end not waited for (a one-off reader that ends on a stop
  // and opens no other connection).
  void leave_at_once() noexcept { leave_at_once_ = true; }

  // Work of the caller's for the statement it is about to send (its rows encoded) counts as
  // traffic: a job busy on the client is not a silent server.
  void note_work() noexcept { moved(); }
  // The server process serving this connection (0 when not connected).
  int backend_pid() const;
  // The connect time-out libpq resolved for it (see resolved_connect_timeout).
  std::optional<int> connect_timeout_s() const noexcept { return connect_timeout_s_; }
  // The server this connection reached, by its address (a socket directory, or a host and the
  // numeric address it was reached at): a connection made to it needs no name lookup. Empty
  // when libpq cannot tell.
  ServerAddress address() const;

  // One statement; the rows of its result (none for a command).
  sql::Rows query(const std::string& sql, const sql::Params& params, const StopCheck& stop);
  // One statement that changes nothing: a stop drops the connection at once (see above).
  sql::Rows read(const std::string& sql, const sql::Params& params, const StopCheck& stop);
  // One statement that changes rows, committed on its own: a connection lost once it was sent
  // throws OutcomeUnknown.
  void write(const std::string& sql, const sql::Params& params, const StopCheck& stop);
  // A multi-statement text without parameters, run in order; stops at the first failure.
  // `drop_on_stop`: a stop drops the connection at once, answer or not (a set-up script that may
  // run to its end on the server harmlessly).
  void script(const std::string& sql, const StopCheck& stop, bool drop_on_stop = false);
  // Statements sent together and run in order as one transaction: every one or, on any
  // failure, none.
  void run_all(const std::vector<Statement>& statements, const StopCheck& stop);
  // A COPY ... FROM STDIN statement run once per piece of data (in the statement's format),
  // all in one transaction: every row or none. Several pieces keep the server answering now and
  // then (a COPY's foreign key checks run after its last row). A stop before COMMIT (or, for
  // one piece, the end of its data) is sent drops the connection, also while the server has not
  // answered yet; after it, the statement is cancelled on the server and its answer decides.
  void copy_in(const std::string& sql, const std::vector<std::string>& pieces, const StopCheck& stop);

 private:
  // Throws NotSent when the server has ended the connection: its last words (a FATAL
  // message, the end of the stream) already wait on the socket of an idle connection.
  void check_alive();
  void copy_one(const std::string& sql, std::string_view data, const StopCheck& stop);
  // BEGIN, body(), COMMIT; a body that throws is rolled back (on a connection still up) and the
  // error passed on. Until COMMIT is sent a stop drops the connection at once.
  void in_transaction(const StopCheck& stop, const std::function<void()>& body);
  // Runs `send_and_read`, the statement that commits: a connection lost once it was sent whole
  // throws OutcomeUnknown instead of the failure.
  void committing(const std::function<void()>& send_and_read);
  PGresult* next_result(const StopCheck& stop);
  void flush(const StopCheck& stop);
  void wait_socket(bool write, const StopCheck& stop);
  // Asks the server to cancel the running statement (bounded by `wait_ms`); true once the server
  // took the request (it may still come too early for the statement: see wait_socket).
  bool cancel_running(int wait_ms);
  // Asks again, at most every kCancelRepeatMs, while the last request was taken and the
  // statement has not ended; `first` sends at once.
  void cancel_again(bool first);
  // The end of a dropped connection: cancels what the server runs of it and waits (bounded)
  // until the server has ended its backend, so a new connection never finds it still counted.
  void let_go();
  // Gives the connection up at once (throws sql::Interrupted): nothing more is sent on it, and
  // the destructor cancels what the server still runs of it and closes it, which rolls back
  // an unfinished transaction.
  [[noreturn]] void abandon();
  void moved() noexcept {
    if (traffic_) traffic_->fetch_add(1, std::memory_order_relaxed);
  }
  [[noreturn]] void fail_connection(const std::string& what);
  std::string redact(std::string text) const;

  const Libpq& pq_;
  PGconn* conn_ = nullptr;
  std::string secret_;
  std::vector<std::string> userinfo_;
  bool stopping_ = false;
  bool connected_ = false;
  bool drop_on_stop_ = false;  // inside a transaction whose COMMIT is not sent: a stop drops it
  bool sent_ = false;          // the statement in progress has been sent whole
  bool ended_by_server_ = false;  // a FATAL message came while idle
  bool dropped_ = false;          // given up by a stop: cancelled and closed when destroyed
  bool cancel_taken_ = false;     // the last cancel request was taken by the server
  bool cancel_unconfirmed_ = false;  // a cancel request was sent that the server did not confirm
  bool leave_at_once_ = false;       // see leave_at_once()
  std::chrono::steady_clock::time_point cancel_sent_{};  // when the last one was sent
  std::chrono::steady_clock::time_point grace_end_{};    // a stopped statement's answer is awaited till then
  std::atomic<std::uint64_t>* traffic_ = nullptr;
  std::optional<int> connect_timeout_s_;
};

// The column types a binary COPY writes.
enum class CopyType : std::uint8_t { Text, Int4, Float4, Timestamptz };

// Appends the rows of `values` (row by row, one value per column of `columns`) to `out` in
// COPY's binary format, header and trailer included. Returns false, `out` left unusable, when
// a value is of another kind or needs the server's own parsing to come out as a statement
// would store it (an int or float outside its column's range, a text holding U+0000, a NULL):
// such rows go as statements, and the server decides as before.
bool encode_copy_binary(std::span<const sql::Param> values, const std::vector<CopyType>& columns, std::string& out);

// The float4 the server makes of a double sent as its shortest text (the correctly rounded
// float of that decimal), or false when the server refuses that text as out of range.
bool float4_as_server(double d, float& out);

// Turns a result cell of the binary format into a sql::Cell; exposed for the native tests.
sql::Cell decode_binary(unsigned oid, const char* data, int length);

}  // namespace tarvik::logging::pg
