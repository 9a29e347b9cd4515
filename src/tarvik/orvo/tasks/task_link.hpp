// What a task processor needs of the link it runs on, and how it blocks while it waits. A task
// arms for the replies it expects before it sends:
//
//   system::SignalQueue acks = link.arm_replies(SysState::P_Ack_GetFormation);
//   if (!link.send_command(cmd)) ...            // not sent: never reported as done
//   blocker.block(deadline, [&](auto slice_end) { return link.next_reply(acks, slice_end, reply); });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "tarvik/core/timeout.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/system/link/command.hpp"
#include "tarvik/system/event/event.hpp"

namespace tarvik::orvo {

// A reply watch of TaskLink::watch_replies: while held, the link calls its wake function; dropping
// it stops that. Empty: the link has no completion-callback form (its replies are waited for).
class ReplyWatch {
 public:
  ReplyWatch() = default;
  explicit ReplyWatch(std::function<void()> end) : end_(std::move(end)) {}
  ReplyWatch(ReplyWatch&& o) noexcept : end_(std::exchange(o.end_, nullptr)) {}
  ReplyWatch& operator=(ReplyWatch&& o) noexcept {
    if (this != &o) {
      reset();
      end_ = std::exchange(o.end_, nullptr);
    }
    return *this;
  }
  ~ReplyWatch() { reset(); }
  explicit operator bool() const noexcept { return static_cast<bool>(end_); }
  void reset() noexcept {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  std::function<void()> end_;
};

class TaskLink {
 public:
  virtual ~TaskLink() = default;
  // Has one command encoded and sent to the drone. False when it did not go out (no socket, a
  // failed send); an error of the encoding propagates.
  virtual bool send_command(const system::Command& command) = 0;
  // Subscribes to the replies of `kind` that the link signals from now on (each a
  // std::shared_ptr<const system::State>, as the telemetry intake makes them).
  virtual system::SignalQueue arm_replies(SysState kind) = 0;
  // Takes the next reply from `replies`, waiting at most until `until`. True when the wait is
  // over: `out` holds the reply, or nothing when no reply will come (a stopped link).
  virtual bool next_reply(system::SignalQueue& replies, WaitClock::time_point until,
                          std::optional<system::SignalData>& out) {
    out = replies.next(until);
    return out.has_value();
  }
  // The completion-callback form of next_reply, for a wait that holds no thread: `wake` is
  // called (on the thread that signals: no waiting, no GIL) after each reply queued on `replies`
  // and once when the link stops or is lost (at once when it already has); the waiter then
  // takes what came with poll_reply. The watch must be dropped before `replies`. An empty watch:
  // this link offers no such form.
  virtual ReplyWatch watch_replies(system::SignalQueue& /*replies*/, std::function<void()> /*wake*/) { return {}; }
  virtual bool has_reply_watch() const { return false; }
  // next_reply without waiting: true when the wait is over (`out`: the reply, or nothing once the
  // link stopped or was lost).
  virtual bool poll_reply(system::SignalQueue& replies, std::optional<system::SignalData>& out) {
    out = replies.try_next();
    return out.has_value();
  }
  // Holds the task's thread until `until` (the light effect); true when the link ended the hold
  // early (it stopped).
  virtual bool hold_until(WaitClock::time_point until);
};

// How a task blocks while it waits. `try_until(slice_end)` waits at most until slice_end and
// returns true once the wait is over; block() calls it until it returns true (returns true)
// or `deadline` has passed (returns false; nullopt: no limit).
class TaskBlocker {
 public:
  using TryUntil = std::function<bool(WaitClock::time_point slice_end)>;
  virtual ~TaskBlocker() = default;
  virtual bool block(std::optional<WaitClock::time_point> deadline, const TryUntil& try_until) const;
};

// Waits straight through: for tasks run from C++ without Python.
const TaskBlocker& plain_blocker();

}  // namespace tarvik::orvo
