// What a task processor needs of the link it runs on, and how it blocks while it waits.
//
// The link (the task controller of a connection) sends commands and signals the drone's
// replies on its hub; a task arms for the replies it expects before it sends:
//
//   system::SignalQueue acks = link.arm_replies(SysState::P_Ack_GetFormation);
//   if (!link.send_command(cmd)) ...            // not sent: never reported as done
//   blocker.block(deadline, [&](auto slice_end) { return link.next_reply(acks, slice_end, reply); });
//
// The Python face of a link made in C++ offers its TaskLink to the task layer as the attribute
// `_task_link` (bind/task_link_py.hpp); a link written in Python is used through its
// `_send_command(command)` and its hub `_event`.
#pragma once

#include <functional>
#include <optional>

#include "tarvik/core/timeout.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/system/command.hpp"
#include "tarvik/system/event.hpp"

namespace tarvik::orvo {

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
