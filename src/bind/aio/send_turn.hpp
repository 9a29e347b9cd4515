// The order of one drone's safety calls (land, disarm) on the asyncio face: each takes a ticket as
// it is asked (SendOrder::ask, on the loop's thread), and its first frame leaves only once every
// earlier ticket of the drone has let go (its frame sent, its call ended, failed or withdrawn) or
// has run kStuckAfter without sending (deemed stuck: a program's processor that waits for an
// answer that never comes holds nobody for longer). The library's own classes reach their send in
// microseconds, so their order is always kept. A call not yet running (its loop busy, all threads
// of its lane busy, a thread refused by the OS) holds the later ones kNotRunMost after its ask: a
// wait, never a deadlock (later calls holding every thread of the lane while they wait for it). One
// that ends unsent on a failure (no thread to be had, cancelled or timed out before its frame, its
// coroutine or loop closed, dropped or closed before it began, an error before its frame) fails the calls other than lands asked
// behind it while it was pending: a disarm never leaves in place of the land before it (motors
// stopped in the air); a later land still goes. Nothing is kept of a failure: a call asked after it
// goes as usual.
//
// A call on a queue's thread runs under a SendTurnScope. The turn belongs to the call's own task:
// the first processor task begun in the scope claims it (its link and user task); only a send of
// that task (PyTaskContext::send: the same link, the same task) calls before_send() and
// after_send(). A command the program's processor makes meanwhile (another drone's, or another
// task of the same drone) neither waits for the turn nor lets it go. The first send and a cancel of the
// call's await are decided once, atomically: a cancel that came first leaves nothing sent (the send
// raises asyncio.CancelledError, however long the program's code ran before it); one that came
// after ends the await as any cancel does (what was sent stays sent).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bind/interruptible.hpp"
#include "tarvik/core/fork_epoch.hpp"

namespace tarvik::bind {

class SendOrder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStuckAfter{400};
  // A call the OS refuses a thread gives up this long after its first refusal (its awaiting loop
  // retries the start until then: the call queue's bound).
  static constexpr std::chrono::milliseconds kThreadRetryFor{2000};
  // A call asked this long ago and not yet running is deemed stuck (past the refused thread's
  // retries and a stuck call's own bound).
  static constexpr std::chrono::milliseconds kNotRunMost = kThreadRetryFor + kStuckAfter;
  // In a forked child the order is the parent's (a thread of it may have held the lock): untouched.
  bool parents() const noexcept { return forked_since(epoch_); }

  std::uint64_t ask(bool land = false) {
    std::lock_guard lock(mu_);
    live_.emplace(++last_, Ticket{Clock::now(), std::nullopt, land});
    return last_;
  }
  void let_go(std::uint64_t ticket) {
    {
      std::lock_guard lock(mu_);
      live_.erase(ticket);
    }
    cv_.notify_all();
  }
  // Its call runs now (on its thread, or the loop's): deemed stuck kStuckAfter from here on.
  void runs(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto it = live_.find(ticket);
    if (it == live_.end() || it->second.ran) return;
    it->second.ran = Clock::now();
  }
  // Its call ended unsent on a failure: the later tickets still live, lands aside, fail unsent too.
  void fail_unsent(std::uint64_t ticket) {
    {
      std::lock_guard lock(mu_);
      if (live_.erase(ticket) == 0) return;
      for (auto it = live_.upper_bound(ticket); it != live_.end(); ++it)
        if (!it->second.land) it->second.behind_failed = true;
    }
    cv_.notify_all();
  }
  bool behind_failed(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto it = live_.find(ticket);
    return it != live_.end() && it->second.behind_failed;
  }
  // The moment until which an earlier ticket than `ticket` may still send (none: it may go now).
  std::optional<Clock::time_point> held_until(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    return held_until_locked(ticket, Clock::now());
  }
  // Waits (GIL held; released while waiting, Ctrl-C and the call's cancel end it) until `ticket`
  // may send, or an earlier one failed unsent.
  void wait_turn(std::uint64_t ticket) {
    wait_interruptibly(std::nullopt, [&](WaitClock::time_point slice_end) {
      std::unique_lock lock(mu_);
      for (;;) {
        auto now = Clock::now();
        auto until = held_until_locked(ticket, now);
        if (!until) return true;
        if (auto it = live_.find(ticket); it != live_.end() && it->second.behind_failed) return true;
        auto end = std::min<Clock::time_point>(*until, slice_end);
        if (now >= end) return false;
        cv_.wait_until(lock, end);
      }
    });
  }

 private:
  std::optional<Clock::time_point> held_until_locked(std::uint64_t ticket, Clock::time_point now) const {
    std::optional<Clock::time_point> until;
    for (auto it = live_.begin(); it != live_.end() && it->first < ticket; ++it) {
      if (it->second.behind_failed) continue;  // never sends
      auto stuck_at = it->second.ran ? *it->second.ran + kStuckAfter : it->second.asked + kNotRunMost;
      if (stuck_at > now && (!until || stuck_at > *until)) until = stuck_at;
    }
    return until;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Ticket {
    Clock::time_point asked;
    std::optional<Clock::time_point> ran;  // when its call began to run
    bool land = false;           // never failed by an earlier call's failure
    bool behind_failed = false;  // an earlier call gave up unsent while this one was live
  };
  std::map<std::uint64_t, Ticket> live_;  // tickets asked and not let go, by age
  std::uint64_t last_ = 0;
  const std::uint64_t epoch_ = process_epoch();
};

// One safety call's ticket; let go of at its first send, its end, or its destruction.
class SendTurn {
 public:
  explicit SendTurn(std::shared_ptr<SendOrder> order, bool land = false)
      : order_(std::move(order)), ticket_(order_->ask(land)) {}
  ~SendTurn() {
    if (order_->parents()) new std::shared_ptr<SendOrder>(std::move(order_));  // the parent's: never destroyed here
    else if (state_.load() == kUnsent) fail_unsent();  // its call never ran to its end (dropped, closed unstarted)
    else let_go();
  }
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;

  void let_go() {
    if (!released_.exchange(true) && !order_->parents()) order_->let_go(ticket_);
  }
  // Whether an earlier call ended unsent on a failure while this one was live (it never sends then).
  bool behind_failed() { return !order_->parents() && order_->behind_failed(ticket_); }
  // Raises "not sent" when an earlier call ended unsent on a failure while this one was live.
  void check() {
    if (behind_failed()) raise_behind_failed();
  }
  // Whether an earlier call of the drone may still send first.
  bool held() { return !released_.load() && order_->held_until(ticket_).has_value(); }
  // Its call runs now (SendOrder::runs).
  void runs() {
    if (!released_.load() && !order_->parents()) order_->runs(ticket_);
  }
  // Its call ended unsent on a failure: the calls asked behind it, lands aside, fail unsent too
  // (once sent, it only lets go).
  void end_failed() {
    if (state_.load() == kSent) return let_go();
    fail_unsent();
  }
  void fail_unsent() {
    if (!released_.exchange(true) && !order_->parents()) order_->fail_unsent(ticket_);
  }
  // The await was cancelled: a frame not yet sent never leaves (then true).
  bool cancel() {
    int unsent = kUnsent;
    return state_.compare_exchange_strong(unsent, kCancelled) || unsent == kCancelled;
  }

  // On the call's thread, GIL held, before each send of its task: the first waits for the earlier
  // calls, then is decided against a cancel.
  void before_send() {
    if (state_.load() == kSent) return;
    order_->wait_turn(ticket_);
    if (order_->behind_failed(ticket_)) raise_behind_failed();
    int unsent = kUnsent;
    if (!state_.compare_exchange_strong(unsent, kSent)) raise_call_cancelled();
  }
  void after_send() { let_go(); }

  // On the call's thread, GIL held: the first task begun under the call claims the turn.
  void claim(const void* link, int task) {
    if (claimed_) return;
    claimed_ = true;
    link_ = link;
    task_ = task;
  }
  // Whether a send of (link, task) is the call's own.
  bool is_of(const void* link, int task) const { return claimed_ && link_ == link && task_ == task; }

 private:
  [[noreturn]] static void raise_behind_failed() {
    PyErr_SetString(PyExc_RuntimeError,
                    "not sent: a safety call of the drone asked before it ended unsent (no thread to be had, cancelled, "
                    "timed out or failed), and this one never goes in its place");
    throw py::error_already_set();
  }
  static constexpr int kUnsent = 0, kSent = 1, kCancelled = 2;
  std::shared_ptr<SendOrder> order_;
  const std::uint64_t ticket_;
  std::atomic<bool> released_{false};
  std::atomic<int> state_{kUnsent};
  bool claimed_ = false;  // the fields below: the call's thread only
  const void* link_ = nullptr;
  int task_ = 0;
};

// The turn of the call this thread runs (a queue's thread), for the scope's life; its own task's
// sends are told apart by SendTurn::is_of.
inline thread_local SendTurn* t_send_turn = nullptr;
class SendTurnScope {
 public:
  explicit SendTurnScope(SendTurn* turn) : outer_(std::exchange(t_send_turn, turn)) {}
  ~SendTurnScope() { t_send_turn = outer_; }
  SendTurnScope(const SendTurnScope&) = delete;
  SendTurnScope& operator=(const SendTurnScope&) = delete;

 private:
  SendTurn* outer_;
};

}  // namespace tarvik::bind
