// One PostgreSQL connection over libpq's non-blocking interface: text parameters, binary results
// into sql::Rows. A stop before anything can be committed drops the connection (sql::Interrupted);
// after, the statement is cancelled and the server's answer decides (docs/dev/store.md).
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

// Connection keywords and their values (host, hostaddr, port).
using ServerAddress = std::vector<std::pair<std::string, std::string>>;

// What error texts must never show of a connection string (its password and, for a URI, every
// piece of its user information), and its connect bound.
struct ConnInfo {
  std::string secret;
  std::vector<std::string> userinfo;  // longest first
  // The bound of a connect whose time-out says none (none given, or 0 or less): 0 for none.
  int unbounded_connect_s = 0;
};

// The connect time-out libpq resolved for a started connection, read as libpq reads it (1 is 2;
// 0 or less: 0, no end); nullopt when none is given; an interface error for a malformed one.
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

  // Still connected, outside any transaction, not dropped, and no cancel request of it left
  // unconfirmed (the server may run one late, cancelling a statement nobody stopped).
  bool usable() const;

  // A dropped connection is then let go at once: the cancel is sent, the backend's end not
  // waited for (a one-off reader).
  void leave_at_once() noexcept { leave_at_once_ = true; }

  // Work of the caller's for the statement it is about to send (its rows encoded) counts as
  // traffic: a job busy on the client is not a silent server.
  void note_work() noexcept { moved(); }
  // The server process serving this connection (0 when not connected).
  int backend_pid() const;
  // The connect time-out libpq resolved for it (see resolved_connect_timeout).
  std::optional<int> connect_timeout_s() const noexcept { return connect_timeout_s_; }
  // The server this connection reached, by its address (no name lookup needed); empty when libpq
  // cannot tell.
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
  // A COPY ... FROM STDIN statement run once per piece of data, all in one transaction: every row
  // or none (several pieces keep the server answering now and then).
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

// Appends the rows of `values` (one value per column of `columns`) to `out` in COPY's binary
// format. False, `out` unusable, when a value needs the server's own parsing to be stored as a
// statement would store it (another kind, out of range, U+0000, NULL): such rows go as statements.
bool encode_copy_binary(std::span<const sql::Param> values, const std::vector<CopyType>& columns, std::string& out);

// The float4 the server makes of a double sent as its shortest text (the correctly rounded
// float of that decimal), or false when the server refuses that text as out of range.
bool float4_as_server(double d, float& out);

// Turns a result cell of the binary format into a sql::Cell; exposed for the native tests.
sql::Cell decode_binary(unsigned oid, const char* data, int length);

}  // namespace tarvik::logging::pg
