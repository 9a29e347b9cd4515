// A link for tests: records every command and answers each send at once with the replies of its
// schedule, before the task has begun to wait. Once stopped it sends nothing, and the waits and
// holds of its tasks end at once, empty.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvik/orvo/tasks/task_link.hpp"
#include "tarvik/system/link/state.hpp"

namespace tarvik::orvo {

class RecordingLink : public TaskLink {
 public:
  struct Reply {
    std::optional<Value> token;  // nullopt: the command's own
    Value result;
  };

  bool send_command(const system::Command& command) override;
  system::SignalQueue arm_replies(SysState kind) override { return hub.subscribe(kind); }
  bool next_reply(system::SignalQueue& replies, WaitClock::time_point until,
                  std::optional<system::SignalData>& out) override;
  bool hold_until(WaitClock::time_point until) override;

  void stop() { stopped_.store(true); }
  // An acknowledgement of `token` with `result`, as the drone's.
  void ack(const Value& token, const Value& result);
  std::vector<system::Command> commands() const;

  system::Event hub;
  std::atomic<bool> sent{true};  // what a send reports (a send not reported as sent is not answered)
  // One list of replies per send; the last list answers every later send. Set before use.
  std::vector<std::vector<Reply>> schedule{{{std::nullopt, Value(255)}}};

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::vector<system::Command> commands_;
};

}  // namespace tarvik::orvo
