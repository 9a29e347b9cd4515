/*
 * Plays the drone's part for a task: send_command picks the replies for each send and ack signals
 * them on hub, where a queue from arm_replies holds them until next_reply takes them. A task must
 * therefore arm before it sends. Waits and holds run in slices of kStopSlice, because stop() only
 * sets a flag and wakes no thread.
 */
#include "tarvik/orvo/tasks/recording_link.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace tarvik::orvo {

namespace {
constexpr auto kStopSlice = std::chrono::milliseconds(10);  // how soon a wait sees stop()
}  // namespace

bool RecordingLink::send_command(const system::Command& command) {
  if (stopped_.load()) return false;
  std::vector<Reply> replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    replies = schedule.empty() ? std::vector<Reply>{} : schedule.front();
    if (schedule.size() > 1) schedule.erase(schedule.begin());
  }
  // By now the command is recorded and its list used up, so a send refused by `sent` still moves
  // the schedule on: with lists A and B, a refused first send leaves B for the second.
  if (!sent.load()) return false;
  for (const Reply& r : replies) ack(r.token ? *r.token : command.data.get(Value("token")), r.result);
  return true;
}

bool RecordingLink::next_reply(system::SignalQueue& replies, WaitClock::time_point until,
                               std::optional<system::SignalData>& out) {
  for (;;) {
    if (stopped_.load()) {
      out.reset();
      return true;
    }
    if (TaskLink::next_reply(replies, std::min(until, WaitClock::now() + kStopSlice), out)) return true;
    if (WaitClock::now() >= until) return false;
  }
}

bool RecordingLink::hold_until(WaitClock::time_point until) {
  while (WaitClock::now() < until) {
    if (stopped_.load()) return true;
    std::this_thread::sleep_until(std::min(until, WaitClock::now() + kStopSlice));
  }
  return false;
}

void RecordingLink::ack(const Value& token, const Value& result) {
  Value data = Value::map({{"plane_id", 1}, {"token", token}, {"result", result}, {"type", 0}, {"cmd", 0}});
  auto state = std::make_shared<const system::State>(system::State{SysState::P_Ack_GetFormation, std::move(data)});
  hub.create_signal(SysState::P_Ack_GetFormation, std::move(state));
}

std::vector<system::Command> RecordingLink::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

}  // namespace tarvik::orvo
