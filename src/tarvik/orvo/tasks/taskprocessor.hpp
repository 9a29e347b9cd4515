// Task execution: one task row per user command. A task checks its parameters, draws a token,
// has its command sent through the link, waits for its acknowledgement where the drone gives one
// and reports true, false or none. run_task() carries out any row against a TaskContext, seen
// from C++ or from Python (docs/dev/tasks.md).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/orvo/tasks/task_link.hpp"

namespace tarvik::orvo {

// --- vocabularies -------------------------------------------------------------------------

// The user tasks (UserTask, core/commands.hpp): the names of SysCommand, numbered by the
// table's task column.
constexpr int kUserTaskCount = commands::kCount;

std::span<const std::string_view> usertask_names();  // index 0 is member number 1
std::string_view name_of(UserTask t);
// The command of the same name.
SysCommand command_of(UserTask t);

enum class SysTask : std::int32_t { P_State_GetHeartbeat = 1, P_Sys_SendTime = 2, P_Sys_CleanPlane = 3 };

// --- the token counter --------------------------------------------------------------------

// The process-wide command sequence number that pairs a command with its acknowledgement:
// 1, 2, ..., 255, 1, ... (0 is never handed out). One counter for every task, thread and
// connection of the process; velkiron reaches the same one through tarvik's C-level API.
class Token {
 public:
  static Token& instance();
  int get_token();
  // The last token handed out; 0 before the first.
  int last() const;

 private:
  Token() = default;
  mutable std::mutex mutex_;
  int token_ = 0;
};

// --- acknowledgement waits ----------------------------------------------------------------

// Outcome of one acknowledgement wait. Done and Success count as done (at most 1).
enum class AckStatus : int { Done = 0, Success = 1, Busy = 2, TimedOut = 3 };
inline bool counts_as_done(AckStatus s) noexcept { return static_cast<int>(s) <= 1; }

inline constexpr double kDefaultAckTimeoutS = 4;

// The two entries of an acknowledgement that a wait looks at; nullopt when absent.
struct AckFields {
  std::optional<Value> token;
  std::optional<Value> result;
};

// Which acknowledgement ends the wait for `token`: 255 Success, 241 and 242 Done, 240 Busy;
// nullopt for any other (another token, another result, an entry missing).
std::optional<AckStatus> classify_ack(const AckFields& ack, const Value& token);

// --- rows -----------------------------------------------------------------------------------

enum class StepKind : std::uint8_t {
  Present,    // the key must be there, else the parameter error
  Read,       // a plain read: the missing-key error when absent
  Integer,    // an integer from lo to hi, else the parameter error
  Number,     // a finite real number, else the parameter error
  DrawToken,  // take the next token
};

struct TaskStep {
  StepKind kind{};
  std::string_view key;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool only_when_blocking = false;  // Integer: tested only when the task will wait
  // Integer: the line printed on a failure is "<parameter error line>: <key>=<value><detail>".
  std::string_view detail;
};

enum class FieldSource : std::uint8_t {
  Param,     // the value under `param` (the missing-key error when absent)
  ParamOr,   // the value under `param`, `fallback` when absent
  Token,     // the token drawn by the task
  Negated,   // the value under `param`, negated (an integer that passed its test)
  UnixTime,  // whole seconds since the Unix epoch, now
};

struct TaskField {
  std::string_view key;  // key in the command's data
  FieldSource source{};
  std::string_view param;
  Value fallback;
};

enum class TaskResult : std::uint8_t {
  Wait,  // waits for the acknowledgement: true, false, none after a parameter error
  True,  // returns true once sent (false when not sent)
  None,  // returns none
};

enum class TimeoutRule : std::uint8_t {
  Fixed,       // timeout_s
  PlusOne,     // key + 1
  HalfPlusFive,// |key| / 2 + 5
  TenTimes,    // |key| * 10
  ThreeTimes,  // 3 * key
};

struct TaskRow {
  std::string_view class_name;
  UserTask task{};
  SysCommand cmd{};
  std::vector<TaskStep> steps;   // in order; the parameter error stops before anything is sent
  std::vector<TaskField> fields; // the command's data, in key order
  TaskResult result = TaskResult::None;
  // Waiting tasks.
  int sends = 1;                  // sends at most, each followed by a wait
  std::string_view sends_key;     // when set: twice the value under it
  TimeoutRule timeout_rule = TimeoutRule::Fixed;
  double timeout_s = kDefaultAckTimeoutS;
  std::string_view timeout_key;
  std::string_view success_line;  // empty: silent
  std::string_view failure_line;
  std::string_view param_error_line;
  // The light task holds its thread for the effect's duration after the send.
  std::string_view sleep_key;
};

// The rows in the order of task_processor_list (the command table's).
std::span<const TaskRow> task_rows();
// The first row of that order serving `task`; nullptr for none.
const TaskRow* find_task_row(UserTask task) noexcept;

// --- running a task -------------------------------------------------------------------------

// One run of a task: its parameters and its link. Reads follow the host's rules of the side
// that made the parameters; errors are the host's (a missing key is its missing-key error).
class TaskContext {
 public:
  enum class IntCheck { NotInteger, Above, Below, Ok };

  virtual ~TaskContext() = default;
  virtual bool has(std::string_view key) = 0;
  virtual void read(std::string_view key) = 0;
  // An integer (bools and other integer types included) tested against hi, then lo.
  virtual IntCheck integer_in(std::string_view key, std::int64_t lo, std::int64_t hi) = 0;
  // The value as a finite real number; nullopt when absent or not one.
  virtual std::optional<double> real(std::string_view key) = 0;
  // The truth value of the value under `key`, true when absent.
  virtual bool truth_or_true(std::string_view key) = 0;
  // The value's printed text.
  virtual std::string text(std::string_view key) = 0;
  // Builds the command's data from `fields` and has the command sent; false when not sent.
  virtual bool send(SysCommand cmd, std::span<const TaskField> fields, int token) = 0;
  virtual system::SignalQueue arm_replies(SysState kind) = 0;
  // As TaskLink::next_reply and TaskLink::hold_until of the task's link.
  virtual bool next_reply(system::SignalQueue& replies, WaitClock::time_point until,
                          std::optional<system::SignalData>& out) = 0;
  virtual bool hold_until(WaitClock::time_point until) = 0;
  virtual AckFields ack_fields(const system::SignalData& reply) = 0;
  virtual bool block(std::optional<WaitClock::time_point> deadline, const TaskBlocker::TryUntil& try_until) = 0;
};

// Carries out one task. nullopt is none.
std::optional<bool> run_task(const TaskRow& row, TaskContext& ctx);

// The sends and acknowledgement waits of a waiting task, as steps, so that one logic serves the
// blocking run (run_task, which waits for each reply) and an awaited one (which holds no thread:
// the link's reply callback and a timer drive it, see TaskLink::watch_replies).
class AckAttempts {
 public:
  // Armed before the first send: an acknowledgement that comes back at once, or between two
  // waits, is kept for the wait that follows.
  AckAttempts(const TaskRow& row, TaskContext& ctx, int token);
  // Sends the next attempt. True: the attempt waits for its acknowledgement (wait_deadline());
  // false: the task is over (not sent, not blocking, every attempt used), with outcome().
  bool send_next(TaskContext& ctx);
  // The deadline of the wait that send_next began (nullopt: none); false when its time-out is
  // refused ("set timeout error"): that wait is over at once, as timed out.
  bool begin_wait(TaskContext& ctx, std::optional<WaitClock::time_point>& deadline);
  // A reply taken while waiting: true when it ends the wait (done: the task is over, with
  // outcome(); else the next attempt follows), false when it is not this task's.
  bool judge(TaskContext& ctx, const system::SignalData& reply);
  bool over() const noexcept { return over_; }
  std::optional<bool> outcome() const noexcept { return outcome_; }
  system::SignalQueue& acks() noexcept { return acks_; }
  const Value& token() const noexcept { return token_; }

 private:
  void finish(bool done);
  const TaskRow& row_;
  system::SignalQueue acks_;
  Value token_;
  int token_number_;
  int sends_;
  int sent_ = 0;
  bool over_ = false;
  std::optional<bool> outcome_;
};

// run_task up to its first wait, for a task whose wait holds no thread: the parameter steps, the
// token, the first send. Null when the task is over already (`outcome` set: a parameter error,
// nothing sent, a task that does not wait or does not block); else the attempts to drive.
std::unique_ptr<AckAttempts> start_task(const TaskRow& row, TaskContext& ctx, std::optional<bool>& outcome);

// Waits for the acknowledgement of `token` on `acks` (armed before the command was sent):
// one deadline, `timeout` from now on the monotonic clock; acknowledgements of other tokens
// or results are passed over without moving it. A refused time-out prints "set timeout error"
// and gives TimedOut at once; so does a link that stops meanwhile.
AckStatus wait_for_ack(TaskContext& ctx, system::SignalQueue& acks, const Value& token, Seconds timeout);

// How long a link that repeats a task pauses between two runs: the task's acknowledgement
// time-out (the default for tasks that do not wait, or when it cannot be worked out).
double repeat_pause_s(const TaskRow& row, TaskContext& ctx);

// The task's parameters as a Value map, its link a TaskLink (C++ callers).
class ValueTaskContext final : public TaskContext {
 public:
  ValueTaskContext(const Value& data, TaskLink& link, const TaskBlocker& blocker = plain_blocker())
      : data_(data), link_(link), blocker_(blocker) {}
  bool has(std::string_view key) override;
  void read(std::string_view key) override;
  IntCheck integer_in(std::string_view key, std::int64_t lo, std::int64_t hi) override;
  std::optional<double> real(std::string_view key) override;
  bool truth_or_true(std::string_view key) override;
  std::string text(std::string_view key) override;
  bool send(SysCommand cmd, std::span<const TaskField> fields, int token) override;
  system::SignalQueue arm_replies(SysState kind) override { return link_.arm_replies(kind); }
  bool next_reply(system::SignalQueue& replies, WaitClock::time_point until,
                  std::optional<system::SignalData>& out) override {
    return link_.next_reply(replies, until, out);
  }
  bool hold_until(WaitClock::time_point until) override { return link_.hold_until(until); }
  AckFields ack_fields(const system::SignalData& reply) override;
  bool block(std::optional<WaitClock::time_point> deadline, const TaskBlocker::TryUntil& try_until) override {
    return blocker_.block(deadline, try_until);
  }

 private:
  const Value& at(std::string_view key) const;
  const Value& data_;
  TaskLink& link_;
  const TaskBlocker& blocker_;
};

// The entries of a reply as the telemetry intake signals it (a State record, or its data).
AckFields ack_fields_of_cpp(const system::SignalData& reply);

// run_task() of the row serving `task`; ValueError when no row serves it.
std::optional<bool> run_task(UserTask task, const Value& data, TaskLink& link,
                             const TaskBlocker& blocker = plain_blocker());

// --- test seams -----------------------------------------------------------------------------

// Every task wait and pause lasts `factor` times what the task asks (1 restores).
void set_task_time_scale(double factor);
double task_time_scale();

// Sees each wait or pause begin: "ack" (with the token) or "sleep", and the seconds the task
// asked for (before scaling). Called on the task's thread; an empty function removes it.
using TaskWaitObserver = std::function<void(std::string_view kind, const Value& token, Seconds seconds)>;
void set_task_wait_observer(TaskWaitObserver observer);

}  // namespace tarvik::orvo
