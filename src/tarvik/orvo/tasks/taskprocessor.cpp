/*
 * Runs drone tasks from a table of rows, each naming its parameter steps, the fields of its
 * command and how its result is reached. run_task checks the steps in order and sends through a
 * TaskContext; for a row that waits, AckAttempts sends again until an acknowledgement of the same
 * token ends the run or the sends are used up. start_task does the same but hands the run back
 * after its first send, for a caller that does its own waiting. The token counter, the time scale
 * and the wait observer are shared by the whole process.
 */
#include "tarvik/orvo/tasks/taskprocessor.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "tarvik/core/diag.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/system/link/state.hpp"

namespace tarvik::orvo {

// --- vocabularies -------------------------------------------------------------------------

namespace {

// The command number of each task number (index 0 is task 1).
constexpr auto kCommandOfTask = [] {
  // Filled at compile time, so a row whose task number lies outside 1 to kCount stops the build
  // instead of writing past the array.
  std::array<SysCommand, commands::kCount> out{};
  for (const commands::Numbers& r : commands::kRows) out[r.task - 1] = static_cast<SysCommand>(r.command);
  return out;
}();

}  // namespace

std::span<const std::string_view> usertask_names() { return commands::kTaskNames; }

std::string_view name_of(UserTask t) {
  auto i = static_cast<int>(t);
  // Task numbers start at 1 and the array at 0, so task 1 reads entry 0. A value cast from outside
  // the range gives an empty name.
  return i >= 1 && i <= kUserTaskCount ? commands::kTaskNames[i - 1] : std::string_view{};
}

SysCommand command_of(UserTask t) {
  auto i = static_cast<int>(t);
  // A number outside the range gives _first rather than an error; a caller that must tell the two
  // apart has to check the number itself.
  return i >= 1 && i <= kUserTaskCount ? kCommandOfTask[i - 1] : SysCommand::_first;
}

// --- the token counter --------------------------------------------------------------------

Token& Token::instance() {
  static Token* token = new Token();  // never destroyed: task threads may outlive static teardown
  return *token;
}

int Token::get_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After 255 the increment gives 256, which becomes 1, so wrapping never yields 0. The same token
  // comes round again after 255 draws, counted over all tasks of the process.
  if (++token_ > 255) token_ = 1;
  return token_;
}

int Token::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

// --- test seams -----------------------------------------------------------------------------

namespace {

std::atomic<double> g_time_scale{1.0};
std::mutex g_observer_mutex;
// Never destroyed: a task thread left running at the process's end may still wait.
std::shared_ptr<const TaskWaitObserver>& g_observer = *new std::shared_ptr<const TaskWaitObserver>;

void observe(std::string_view kind, const Value& token, Seconds seconds) {
  std::shared_ptr<const TaskWaitObserver> o;
  {
    // The lock covers only the copy of the pointer. The observer then runs unlocked, so it may
    // itself set another observer without deadlock, and the copy keeps it alive if it is replaced
    // meanwhile.
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    o = g_observer;
  }
  if (o) (*o)(kind, token, seconds);
}

Seconds scaled(Seconds s) {
  // An absent time means no limit and stays so; a scale of 0.1 turns 5 s into 0.5 s.
  if (!s) return s;
  return *s * g_time_scale.load();
}

}  // namespace

// Zero, a negative factor and NaN all fail the comparison and restore normal speed, so the scale
// can never turn a positive time into a negative one.
void set_task_time_scale(double factor) { g_time_scale.store(factor > 0 ? factor : 1.0); }
double task_time_scale() { return g_time_scale.load(); }

void set_task_wait_observer(TaskWaitObserver observer) {
  // An empty function becomes a null pointer, which observe skips: this is how the observer is
  // removed. Wrapping it before taking the lock keeps the allocation outside it.
  auto o = observer ? std::make_shared<const TaskWaitObserver>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observer = std::move(o);
}

// --- blocking -------------------------------------------------------------------------------

bool TaskBlocker::block(std::optional<WaitClock::time_point> deadline, const TryUntil& try_until) const {
  // try_until runs before the clock is looked at, so even a deadline already past gets one try and
  // a reply waiting in the queue is still taken. A try that returns false early is repeated with
  // the same deadline.
  for (;;) {
    // Without a limit, wait in long slices so that no time arithmetic overflows.
    auto end = deadline ? *deadline : WaitClock::now() + std::chrono::hours(1);
    if (try_until(end)) return true;
    if (deadline && WaitClock::now() >= *deadline) return false;
  }
}

bool TaskLink::hold_until(WaitClock::time_point until) {
  // The plain link has nothing that could end the hold, hence the constant false. A link that can
  // stop has to override this to report true.
  std::this_thread::sleep_until(until);
  return false;
}

const TaskBlocker& plain_blocker() {
  static const TaskBlocker blocker;
  return blocker;
}

// --- acknowledgements -----------------------------------------------------------------------

std::optional<AckStatus> classify_ack(const AckFields& ack, const Value& token) {
  // An acknowledgement with either field missing, or with another task's token, is no answer to
  // this one. nullopt tells the waiter to go on waiting, not that the command failed.
  if (!ack.token || !ack.result || !(*ack.token == token)) return std::nullopt;
  const Value& r = *ack.result;
  if (r == Value(255)) return AckStatus::Success;
  if (r == Value(241) || r == Value(242)) return AckStatus::Done;
  if (r == Value(240)) return AckStatus::Busy;
  // Any other result is passed over like a foreign token: a reply with the right token and result
  // 7 leaves the wait running until its deadline.
  return std::nullopt;
}

AckStatus wait_for_ack(TaskContext& ctx, system::SignalQueue& acks, const Value& token, Seconds timeout) {
  // A refused time-out is reported as TimedOut at once, without reading the queue, so a reply
  // already there stays in it.
  if (timeout && !timeout_valid(*timeout)) {
    diag::line("set timeout error");
    return AckStatus::TimedOut;
  }
  observe("ack", token, timeout);
  // The deadline is fixed once, before the loop. Replies that classify_ack passes over therefore
  // do not lengthen the wait: with 5 s allowed, a foreign reply after 3 s leaves 2 s.
  const auto deadline = deadline_after(scaled(timeout));
  for (;;) {
    std::optional<system::SignalData> reply;
    bool over = ctx.block(deadline, [&](WaitClock::time_point slice_end) {
      return ctx.next_reply(acks, slice_end, reply);
    });
    // `over` with an empty reply means the link stopped; both cases come back as TimedOut.
    if (!over || !reply) return AckStatus::TimedOut;
    if (auto status = classify_ack(ctx.ack_fields(*reply), token)) return *status;
  }
}

AckFields ack_fields_of_cpp(const system::SignalData& reply) {
  const Value* data = nullptr;
  // any_cast matches the exact type held, so pointers to const and non-const State need a branch
  // each. A null pointer leaves `data` null and ends in empty fields, which classify_ack ignores.
  if (auto p = std::any_cast<std::shared_ptr<const system::State>>(&reply)) data = *p ? &(*p)->data : nullptr;
  else if (auto p = std::any_cast<std::shared_ptr<system::State>>(&reply)) data = *p ? &(*p)->data : nullptr;
  else if (auto p = std::any_cast<system::State>(&reply)) data = &p->data;
  else if (auto p = std::any_cast<std::shared_ptr<const Value>>(&reply)) data = p->get();
  else if (auto p = std::any_cast<Value>(&reply)) data = p;
  AckFields out;
  // The two fields are filled independently; one that is missing stays empty instead of raising an
  // error, so a malformed reply cannot break off a wait.
  if (!data || !data->is_map()) return out;
  if (const Value* t = data->find(Value("token"))) out.token = *t;
  if (const Value* r = data->find(Value("result"))) out.result = *r;
  return out;
}

// --- rows -----------------------------------------------------------------------------------

namespace {

// The builders of the table's task column (core/commands.hpp), in a namespace of their own so
// that the encoding column's builders of the same name never meet them in a batch.
namespace task_rows_of {

using F = FieldSource;

// Sets only kind and key, leaving the other members at their defaults; steps that need limits or a
// detail are built by integer instead.
TaskStep step(StepKind kind, std::string_view key) {
  TaskStep s;
  s.kind = kind;
  s.key = key;
  return s;
}
TaskStep present(std::string_view key) { return step(StepKind::Present, key); }
TaskStep read(std::string_view key) { return step(StepKind::Read, key); }
TaskStep integer(std::string_view key, std::int64_t lo, std::int64_t hi, std::string_view detail = {}) {
  return {StepKind::Integer, key, lo, hi, false, detail};
}
TaskStep integer(std::string_view key, commands::Range r, std::string_view detail = {}) {
  return integer(key, r.lo, r.hi, detail);
}
// The `true` is only_when_blocking: step_passes skips this check for a task whose "blocking" is
// false, which then goes out with the value unchecked by this step.
TaskStep integer_when_blocking(std::string_view key, commands::Range r) {
  return {StepKind::Integer, key, r.lo, r.hi, true, {}};
}
namespace range = commands::range;
TaskStep number(std::string_view key) { return step(StepKind::Number, key); }
TaskStep draw_token() { return step(StepKind::DrawToken, {}); }

TaskField param(std::string_view key) { return {key, F::Param, key, Value()}; }
TaskField param_or(std::string_view key, Value fallback) { return {key, F::ParamOr, key, std::move(fallback)}; }
// Filled from the number that a DrawToken step drew. A row using this field needs that step, or 0
// is sent.
TaskField token() { return {"token", F::Token, {}, Value()}; }
// The caller's token, the entry "_token" of the parameters.
TaskField callers_token() { return {"token", F::Param, "_token", Value()}; }
TaskField negated(std::string_view key) { return {key, F::Negated, key, Value()}; }
TaskField unix_time(std::string_view key) { return {key, F::UnixTime, {}, Value()}; }

TaskRow base(std::string_view name, TaskResult result, std::vector<TaskStep> steps, std::vector<TaskField> fields) {
  TaskRow r;
  r.class_name = name;
  r.result = result;
  r.steps = std::move(steps);
  r.fields = std::move(fields);
  return r;
}

// A flight task: up to `sends` sends of the same command and token, each followed by a wait.
TaskRow flight(std::string_view name, std::vector<TaskStep> steps, std::vector<TaskField> fields, int sends,
               double timeout_s, std::string_view success, std::string_view failure, std::string_view param_error) {
  // `sends` and `timeout_s` belong together: the time-out applies to each wait, so 2 sends of 5 s
  // can take 10 s before the failure line. Empty lines are accepted and print nothing.
  TaskRow r = base(name, TaskResult::Wait, std::move(steps), std::move(fields));
  r.sends = sends;
  r.timeout_s = timeout_s;
  r.success_line = success;
  r.failure_line = failure;
  r.param_error_line = param_error;
  return r;
}

TaskRow with_timeout(TaskRow r, TimeoutRule rule, std::string_view key) {
  r.timeout_rule = rule;
  r.timeout_key = key;
  return r;
}

// Sends at most twice the value under `key`.
TaskRow with_sends_key(TaskRow r, std::string_view key) {
  r.sends_key = key;
  return r;
}

// A straight move by `key` (distance or height), sent negated for back, right and down.
TaskRow move(std::string_view name, std::string_view key, bool negate, std::string_view success,
             std::string_view failure, std::string_view param_error) {
  // Step order decides what a bad call costs. present(key) turns a missing key into a parameter
  // error before integer has to look it up, and a refused distance draws no token, while led is
  // read only after the draw. The limits apply to the caller's value; negation happens when the
  // command is built, so 100 goes out as -100.
  return flight(name, {present("plane_id"), present(key), integer(key, range::kDistanceCm), draw_token(), read("led")},
                {param("plane_id"), token(), negate ? negated(key) : param(key), param("led"), param_or("speed", 100)},
                2, kDefaultAckTimeoutS, success, failure, param_error);
}

// The fields of a turn by `key` (angle or num).
std::vector<TaskField> turn_fields(std::string_view key) {
  return {param("plane_id"), token(), param(key), param("led")};
}

TaskRow flip(std::string_view name, bool with_direction, std::string_view failure, std::string_view param_error) {
  std::vector<TaskStep> steps{present("plane_id")};
  std::vector<TaskField> fields{param("plane_id"), token()};
  if (with_direction) {
    steps.push_back(read("direction"));
    fields.push_back(param("direction"));
  }
  // Unlike in move, led is read before the token is drawn, so a read that throws uses no token up.
  steps.push_back(read("led"));
  steps.push_back(draw_token());
  fields.push_back(param("led"));
  return flight(name, std::move(steps), std::move(fields), 2, kDefaultAckTimeoutS, {}, failure, param_error);
}

// The light task: true once sent, then holds its thread for the effect's duration (`sleep_key`).
TaskRow light(std::string_view name, std::vector<TaskStep> steps, std::vector<TaskField> fields,
              std::string_view param_error, std::string_view sleep_key) {
  TaskRow r = base(name, TaskResult::True, std::move(steps), std::move(fields));
  r.param_error_line = param_error;
  r.sleep_key = sleep_key;
  return r;
}

// An acknowledged setting: one send, one wait of 2 s, no line.
TaskRow setting(std::string_view name, std::vector<std::string_view> required, std::vector<TaskField> fields) {
  std::vector<TaskStep> steps{read("plane_id")};
  for (std::string_view k : required) steps.push_back(read(k));
  steps.push_back(draw_token());
  // plane_id and token go in front of the fields the row lists, so rows built here name only their
  // own and must not repeat these two.
  fields.insert(fields.begin(), {param("plane_id"), token()});
  return flight(name, std::move(steps), std::move(fields), 1, 2, {}, {}, {});
}

// A setting or device command sent once with a new token, without a wait.
TaskRow unacknowledged(std::string_view name, std::vector<std::string_view> required, std::vector<TaskField> fields,
                       TaskResult result = TaskResult::True) {
  std::vector<TaskStep> steps{read("plane_id")};
  for (std::string_view k : required) steps.push_back(read(k));
  steps.push_back(draw_token());
  fields.insert(fields.begin(), {param("plane_id"), token()});
  return base(name, result, std::move(steps), std::move(fields));
}

// A vision command: the keys read in order, sent in `order`; no token, no plane id.
TaskRow vision(std::string_view name, std::vector<std::string_view> keys, std::vector<std::string_view> order) {
  std::vector<TaskStep> steps;
  for (std::string_view k : keys) steps.push_back(read(k));
  std::vector<TaskField> fields;
  // `keys` sets the order of the reads, and with it which key is found missing first; `order` sets
  // the fields sent. A key may be read without being sent.
  for (std::string_view k : order) fields.push_back(param(k));
  return base(name, TaskResult::None, std::move(steps), std::move(fields));
}

TaskRow for_task(UserTask task, SysCommand cmd, TaskRow r) {
  r.task = task;
  r.cmd = cmd;
  return r;
}

std::vector<TaskRow> build_rows() {
  std::vector<TaskRow> rows;
// Each command of the table expands to one push_back; the other columns are ignored. The task_row
// expression is compiled inside this namespace, so its unqualified builder names resolve to the
// functions above.
#define TARVIK_TASK_ROW(name, command, task, effect, encoding, task_row, ...) \
  rows.push_back(for_task(UserTask::name, SysCommand::name, task_row));
  TARVIK_COMMANDS(TARVIK_TASK_ROW)
#undef TARVIK_TASK_ROW
  return rows;
}

}  // namespace task_rows_of

}  // namespace

std::span<const TaskRow> task_rows() {
  // Built on first use and never freed, so pointers from find_task_row stay valid for tasks still
  // running while the process ends. The vector must not change afterwards for the same reason.
  static const std::vector<TaskRow>* rows = new std::vector<TaskRow>(task_rows_of::build_rows());
  return *rows;
}

const TaskRow* find_task_row(UserTask task) noexcept {
  for (const TaskRow& r : task_rows())
    if (r.task == task) return &r;
  return nullptr;
}

// --- running a task -------------------------------------------------------------------------

namespace {

void print(std::string_view line) {
  if (!line.empty()) diag::line(line);
}

// The row's parameter-error line; a step with a detail names the refused value in it.
void parameter_error(const TaskRow& row, TaskContext& ctx, const TaskStep& step) {
  // With a detail the line reads like "<error line>: distance=900<detail>", where ctx.text
  // supplies the 900. Without one, only the row's line is printed, and nothing if that is empty.
  if (!step.detail.empty()) {
    diag::line(std::string(row.param_error_line) + ": " + std::string(step.key) + "=" + ctx.text(step.key) +
               std::string(step.detail));
    return;
  }
  print(row.param_error_line);
}

// The time-out of each wait of the row; nullopt when its value cannot be worked out.
std::optional<double> ack_timeout_of(const TaskRow& row, TaskContext& ctx) {
  if (row.timeout_rule == TimeoutRule::Fixed) return row.timeout_s;
  std::optional<double> v = ctx.real(row.timeout_key);
  // A missing or unusable value is passed on as nullopt rather than replaced by a default;
  // begin_wait and repeat_pause_s each decide what it means for them.
  if (!v) return std::nullopt;
  switch (row.timeout_rule) {
    case TimeoutRule::Fixed: break;
    // Examples: 10 gives 11 s under PlusOne, -360 gives 185 s under HalfPlusFive, -3 gives 30 s
    // under TenTimes and 4 gives 12 s under ThreeTimes. PlusOne and ThreeTimes keep the sign, so a
    // negative result is left for timeout_valid to judge.
    case TimeoutRule::PlusOne: return *v + 1;
    // The size of the circle sets how long it takes, whichever way it turns.
    case TimeoutRule::HalfPlusFive: return std::fabs(*v) / 2 + 5;
    case TimeoutRule::TenTimes: return std::fabs(*v) * 10;
    case TimeoutRule::ThreeTimes: return 3 * *v;
  }
  return row.timeout_s;
}

void pause(TaskContext& ctx, double seconds) {
  observe("sleep", Value(), seconds);
  // Goes through ctx.block rather than sleeping directly, so that the caller's blocker can cut the
  // hold into slices. It ends at the deadline, or earlier when hold_until returns true.
  ctx.block(deadline_after(scaled(seconds)), [&ctx](WaitClock::time_point until) { return ctx.hold_until(until); });
}

}  // namespace

// The queue is armed here, before the first send, so an acknowledgement that comes back at once is
// kept for the wait. All sends of the run share this queue and token, so a late answer to the
// first send also settles the second.
AckAttempts::AckAttempts(const TaskRow& row, TaskContext& ctx, int token)
    : row_(row), acks_(ctx.arm_replies(SysState::P_Ack_GetFormation)), token_(token), token_number_(token),
      sends_(row.sends) {
  // The value is cut to a whole number before doubling: 3 allows 6 sends, 2.9 allows 4. A missing
  // value gives 0, and the run then fails at its first send_next without sending.
  if (!row.sends_key.empty()) sends_ = 2 * static_cast<int>(ctx.real(row.sends_key).value_or(0));
}

void AckAttempts::finish(bool done) {
  over_ = true;
  outcome_ = done;
  print(done ? row_.success_line : row_.failure_line);
}

bool AckAttempts::send_next(TaskContext& ctx) {
  if (over_) return false;
  // The count is tested before ctx.send, so nothing goes out once the sends are used up. A failed
  // send ends the run at once, even with sends left.
  if (sent_ >= sends_ || !ctx.send(row_.cmd, row_.fields, token_number_)) {  // not sent: never reported as done
    finish(false);
    return false;
  }
  ++sent_;
  // A caller that does not wait gets true after the first successful send, with no acknowledgement
  // read. finish is bypassed on purpose of that: no success line is printed.
  if (!ctx.truth_or_true("blocking")) {
    over_ = true;
    outcome_ = true;
    return false;
  }
  return true;
}

bool AckAttempts::begin_wait(TaskContext& ctx, std::optional<WaitClock::time_point>& deadline) {
  std::optional<double> timeout = ack_timeout_of(row_, ctx);
  // A time-out that could not be worked out becomes -1, so that it takes the same path as a value
  // timeout_valid refuses.
  const Seconds t = timeout ? Seconds(*timeout) : Seconds(-1.0);
  if (t && !timeout_valid(*t)) {
    diag::line("set timeout error");
    return false;
  }
  // The observer is told the unscaled time, while the deadline uses the scaled one: at scale 0.1,
  // a 5 s wait is observed as 5 and lasts 0.5 s.
  observe("ack", token_, t);
  deadline = deadline_after(scaled(t));
  return true;
}

bool AckAttempts::judge(TaskContext& ctx, const system::SignalData& reply) {
  std::optional<AckStatus> status = classify_ack(ctx.ack_fields(reply), token_);
  // False means the reply was not for this wait, and the caller reads the next one before the same
  // deadline.
  if (!status) return false;
  // Any other status ends the wait but not the run: true is returned with over_ still false, and
  // the next send_next sends again or, with no sends left, prints the failure line.
  if (counts_as_done(*status)) finish(true);
  return true;
}

namespace {

std::optional<bool> run_waiting(const TaskRow& row, TaskContext& ctx, int token) {
  AckAttempts run(row, ctx, token);
  while (run.send_next(ctx)) {
    std::optional<WaitClock::time_point> deadline;
    // The refused wait has still used up its send, so the loop ends after sends_ rounds even if
    // the time-out is refused each time.
    if (!run.begin_wait(ctx, deadline)) continue;  // refused: timed out at once
    for (;;) {
      std::optional<system::SignalData> reply;
      bool over = ctx.block(deadline, [&](WaitClock::time_point slice_end) {
        return ctx.next_reply(run.acks(), slice_end, reply);
      });
      // Leaves the wait on time-out, on a stopped link (over without a reply) or on a reply that
      // judge accepts. Only the last can have finished the run; otherwise send_next decides what
      // follows.
      if (!over || !reply || run.judge(ctx, *reply)) break;
    }
    if (run.over()) break;
  }
  return run.outcome();
}

// Runs one step; false when its check fails (a parameter error).
bool step_passes(const TaskStep& step, TaskContext& ctx, int& token) {
  switch (step.kind) {
    case StepKind::Present:
      return ctx.has(step.key);
    case StepKind::Read:
      // Read is never a parameter error: it either passes or throws, whereas Present reports a
      // missing key by returning false.
      ctx.read(step.key);
      return true;
    case StepKind::Integer:
      if (step.only_when_blocking && !ctx.truth_or_true("blocking")) return true;
      return ctx.integer_in(step.key, step.lo, step.hi) == TaskContext::IntCheck::Ok;
    case StepKind::Number:
      return ctx.real(step.key).has_value();
    case StepKind::DrawToken:
      // The one step that changes `token`; in a row without it the caller's 0 remains.
      token = Token::instance().get_token();
      return true;
  }
  return true;
}

}  // namespace

namespace {

// The row's parameter steps; false after a parameter error (its line printed).
bool steps_pass(const TaskRow& row, TaskContext& ctx, int& token) {
  for (const TaskStep& step : row.steps) {
    // Stops at the first failing step, so one error line at most is printed and later steps,
    // including a token draw, do not run.
    if (!step_passes(step, ctx, token)) {
      parameter_error(row, ctx, step);
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<AckAttempts> start_task(const TaskRow& row, TaskContext& ctx, std::optional<bool>& outcome) {
  outcome.reset();
  if (row.result != TaskResult::Wait) {
    // Rows that do not wait for an acknowledgement run to their end here, including a light task's
    // hold, so this call can block for that long.
    outcome = run_task(row, ctx);
    return nullptr;
  }
  int token = 0;
  // Null with an empty outcome stands for a parameter error, whose line steps_pass has already
  // printed.
  if (!steps_pass(row, ctx, token)) return nullptr;
  auto run = std::make_unique<AckAttempts>(row, ctx, token);
  // A returned run has its first command out already, so the caller goes on with begin_wait, not
  // send_next. Null with an outcome means the run is settled: the send failed or the caller does
  // not wait.
  if (run->send_next(ctx)) return run;
  outcome = run->outcome();
  return nullptr;
}

std::optional<bool> run_task(const TaskRow& row, TaskContext& ctx) {
  int token = 0;
  if (!steps_pass(row, ctx, token)) return std::nullopt;
  switch (row.result) {
    case TaskResult::Wait:
      return run_waiting(row, ctx, token);
    case TaskResult::True: {
      // A failed send gives false without a line and skips the hold.
      if (!ctx.send(row.cmd, row.fields, token)) return false;
      if (!row.sleep_key.empty()) {
        // A duration that is not a positive number holds nothing up.
        std::optional<double> s = ctx.real(row.sleep_key);
        if (s && *s > 0) pause(ctx, *s);
      }
      return true;
    }
    case TaskResult::None:
      // The send's result is dropped, so these rows return nullopt whether or not the command went
      // out, as a parameter error does.
      ctx.send(row.cmd, row.fields, token);
      return std::nullopt;
  }
  return std::nullopt;
}

double repeat_pause_s(const TaskRow& row, TaskContext& ctx) {
  if (row.result != TaskResult::Wait) return kDefaultAckTimeoutS;
  // The pause must always have a usable length, so a missing value, a refused one and an exception
  // from the context all fall back to the default.
  try {
    std::optional<double> t = ack_timeout_of(row, ctx);
    return t && timeout_valid(*t) ? *t : kDefaultAckTimeoutS;
  } catch (...) {
    return kDefaultAckTimeoutS;
  }
}

// --- the C++ face ---------------------------------------------------------------------------

const Value& ValueTaskContext::at(std::string_view key) const { return data_.at(Value(key)); }

bool ValueTaskContext::has(std::string_view key) {
  if (!data_.is_map()) throw TypeError(std::string("argument of type '") + data_.type_name() + "' is not iterable");
  return data_.contains(Value(key));
}

void ValueTaskContext::read(std::string_view key) { at(key); }

TaskContext::IntCheck ValueTaskContext::integer_in(std::string_view key, std::int64_t lo, std::int64_t hi) {
  const Value& v = at(key);
  if (!v.is_int()) return IntCheck::NotInteger;
  // A BigInt is judged by its sign alone, before as_int would have to fit it into 64 bits: a
  // leading minus counts as below the range, anything else as above.
  if (v.kind() == Value::Kind::BigInt) return v.int_text().starts_with('-') ? IntCheck::Below : IntCheck::Above;
  std::int64_t i = v.as_int();
  if (i > hi) return IntCheck::Above;
  if (i < lo) return IntCheck::Below;
  return IntCheck::Ok;
}

std::optional<double> ValueTaskContext::real(std::string_view key) {
  if (!data_.is_map()) return std::nullopt;
  const Value* v = data_.find(Value(key));
  if (!v || !v->is_number()) return std::nullopt;
  double d = 0;
  try {
    d = v->to_float();
  } catch (const Error&) {
    return std::nullopt;
  }
  // Infinity and NaN are treated like a missing value, which keeps them out of the time-outs, the
  // send count and the hold.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool ValueTaskContext::truth_or_true(std::string_view key) {
  if (!data_.is_map()) throw TypeError(std::string("'") + data_.type_name() + "' object has no attribute 'get'");
  const Value* v = data_.find(Value(key));
  // Only a missing key counts as true; a key that is present goes by its own truth value, so
  // "blocking" set to false switches waiting off.
  return v ? v->truthy() : true;
}

std::string ValueTaskContext::text(std::string_view key) { return at(key).str(); }

namespace {

Value negate(const Value& v) {
  // Restricted to integers outside the BigInt kind; a float or text throws, which leaves send
  // before anything reaches the link.
  if (v.is_int() && v.kind() != Value::Kind::BigInt) return Value(-v.as_int());
  throw TypeError(std::string("bad operand type for unary -: '") + v.type_name() + "'");
}

}  // namespace

bool ValueTaskContext::send(SysCommand cmd, std::span<const TaskField> fields, int token) {
  Map data;
  // The map is complete before the link sees it, so an error in any field means no command is
  // sent. Each retry calls this again, so a UnixTime field gets the current time, while Token
  // keeps the run's number.
  for (const TaskField& f : fields) {
    switch (f.source) {
      case FieldSource::Param: data.set(Value(f.key), at(f.param)); break;
      case FieldSource::ParamOr: data.set(Value(f.key), data_.get(Value(f.param), f.fallback)); break;
      case FieldSource::Token: data.set(Value(f.key), Value(token)); break;
      case FieldSource::Negated: data.set(Value(f.key), negate(at(f.param))); break;
      case FieldSource::UnixTime:
        data.set(Value(f.key), Value(static_cast<long long>(std::floor(command_clock_now()))));
        break;
    }
  }
  return link_.send_command(system::Command{cmd, Value(std::move(data))});
}

AckFields ValueTaskContext::ack_fields(const system::SignalData& reply) { return ack_fields_of_cpp(reply); }

std::optional<bool> run_task(UserTask task, const Value& data, TaskLink& link, const TaskBlocker& blocker) {
  const TaskRow* row = find_task_row(task);
  // An unknown task throws instead of returning nullopt, which would look like a parameter error.
  if (!row) throw ValueError("no task processor serves this task");
  ValueTaskContext ctx(data, link, blocker);
  return run_task(*row, ctx);
}

}  // namespace tarvik::orvo
