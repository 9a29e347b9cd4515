// A standing subscription to one id of the signal hub. Unlike an armed wait, which takes one
// signal, a subscription keeps every signal on its id from subscribe() on, in order, until the
// subscriber takes it: a caller that reads several replies in turn (passing over those that
// are not its own) loses none that came between two reads.
//
//   SignalQueue acks = hub.subscribe(SysState::P_Ack_GetFormation);
//   send(command);
//   while (auto reply = acks.next(deadline)) { ...; }   // nullopt once the deadline passed
//
// At most kMaxPending signals wait untaken; beyond that the oldest is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/system/event.hpp"

namespace tarvik::system {

namespace detail {

struct QueueSub {
  explicit QueueSub(EventKey k) : key(std::move(k)) {}
  const EventKey key;
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<SignalData> items;
};

struct QueueMap {
  std::mutex mutex;  // held for list steps only, never together with a subscription's lock
  std::vector<std::shared_ptr<QueueSub>> subs;
};

}  // namespace detail

class SignalQueue {
 public:
  static constexpr std::size_t kMaxPending = 1024;

  SignalQueue() = default;  // subscribed to nothing: next() returns nullopt at once
  SignalQueue(SignalQueue&& o) noexcept = default;
  SignalQueue& operator=(SignalQueue&& o) noexcept;
  ~SignalQueue() { cancel(); }

  bool armed() const noexcept { return sub_ != nullptr; }
  // The oldest signal not yet taken. Waits for one at most until `until` (nullopt: without a
  // limit; a time already past: only looks); nullopt when none came by then.
  std::optional<SignalData> next(std::optional<WaitClock::time_point> until);
  // Ends the subscription; signals not taken are dropped.
  void cancel() noexcept;

 private:
  friend class Event;
  std::shared_ptr<detail::QueueMap> map_;
  std::shared_ptr<detail::QueueSub> sub_;
};

}  // namespace tarvik::system
