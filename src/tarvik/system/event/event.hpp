// The signal hub: threads wait for data another thread hands over later, matched by an id. One
// signal reaches every wait on its id's slot; a signal nobody waits on is dropped. Arm before
// sending the request:
//
//   SignalWait w = hub.arm(SysState::P_Ack_GetFormation, 4.0);
//   send(command);
//   std::optional<SignalData> reply = w.wait();
//
// Signal data is a type-erased value held by reference (normally a shared_ptr); copying it never
// needs the GIL. Details: docs/dev/link.md.
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::system {

using SignalData = std::any;

// The id a wait is filed under: a reply kind, or a plain value. A reply kind equals only
// itself; plain values compare as the host compares them.
class EventKey {
 public:
  EventKey(SysState s) : k_(s) {}
  EventKey(Value v) : k_(std::move(v)) {}
  const SysState* state() const noexcept { return std::get_if<SysState>(&k_); }
  const Value* value() const noexcept { return std::get_if<Value>(&k_); }
  friend bool operator==(const EventKey& a, const EventKey& b) noexcept { return a.k_ == b.k_; }

 private:
  std::variant<SysState, Value> k_;
};

class Event;
class SignalWait;
class SignalQueue;
namespace detail {
struct SlotMap;
}

// The slot filed under one id while it has waits. `num` counts the waits (armed or
// waiting, subscriptions included); the last one to leave removes the slot, and a later wait
// files a new one.
class Slots {
 public:
  explicit Slots(EventKey id, Seconds timeout = std::nullopt) : id_(std::move(id)), timeout_(timeout) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  const EventKey& id() const noexcept { return id_; }
  int num() const;
  // The first wait's time-out, or the one reset_timeout set.
  Seconds timeout() const;
  // The data of the last signal delivered here.
  SignalData data() const;

 private:
  friend class Event;
  friend class SignalWait;
  friend class SignalQueue;
  friend struct detail::SlotMap;
  struct Waiter {
    bool delivered = false;
    SignalData data;
  };
  using Queue = std::deque<SignalData>;

  const EventKey id_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  int num_ = 0;
  Seconds timeout_;
  bool timeout_reset_ = false;  // waits that begin now use timeout_ instead of their own
  bool removed_ = false;        // taken out of the map; never filed again
  SignalData data_;
  std::vector<Waiter*> pending_;  // waits that no signal has reached yet
  std::vector<Queue*> queues_;    // subscriptions
  // A subscription's completion callback (SignalQueue::set_on_signal), by its queue.
  std::vector<std::pair<Queue*, std::shared_ptr<const std::function<void()>>>> on_signal_;
};

namespace detail {
struct SlotMap {
  std::mutex mutex;  // held for map steps only, never while waiting; taken after a slot lock
  std::vector<std::shared_ptr<Slots>> slots;

  std::shared_ptr<Slots> find(const EventKey& key) const;
  // Files one more wait on `key` (a new slot when there is none); returns the slot, locked.
  std::shared_ptr<Slots> join(const EventKey& key, Seconds timeout, std::unique_lock<std::mutex>& lock);
  // Counts one wait out of `slot` (its lock held); takes the slot out of the map when it was
  // the last. Returns the slot taken out, to be dropped after the locks are released.
  std::shared_ptr<Slots> leave(const std::shared_ptr<Slots>& slot);
};
}  // namespace detail

// One armed wait. Signals on its id reach it from arm() on, before wait() is called too.
// Destroying it (or cancel()) leaves the slot.
class SignalWait {
 public:
  SignalWait() = default;  // a refused wait: wait() returns nullopt at once
  SignalWait(SignalWait&& o) noexcept = default;
  SignalWait& operator=(SignalWait&& o) noexcept;
  ~SignalWait() { cancel(); }

  bool armed() const noexcept { return rec_ != nullptr; }
  // Waits for a signal, at most the time-out counted from now. Returns the data of the
  // signal that reached this wait, or nullopt at the time-out (at once for a refused wait).
  // Ends the wait: a later wait() or wait_until() throws tarvik::RuntimeError.
  std::optional<SignalData> wait();
  // The same wait in slices: waits at most until `until` and returns false when that came
  // first (the wait stays armed; the time-out still counts from the first call). Returns
  // true when the wait is over, with its result in `out`.
  bool wait_until(std::optional<WaitClock::time_point> until, std::optional<SignalData>& out);
  // Leaves without waiting; a signal that has reached this wait is dropped. Ends the wait.
  void cancel() noexcept;

 private:
  friend class Event;
  // Counts this wait out of its slot (slot lock held); removes the slot if it was the last.
  std::shared_ptr<Slots> leave();

  std::shared_ptr<detail::SlotMap> map_;
  std::shared_ptr<Slots> slot_;
  std::unique_ptr<Slots::Waiter> rec_;
  Seconds timeout_;
  bool begun_ = false;  // the time-out runs from the first wait
  bool ended_ = false;
  std::optional<WaitClock::time_point> deadline_;
};

// A standing subscription to one id: every signal on it from subscribe() on is kept, in order,
// until taken, so a caller that reads several replies in turn (passing over those that are not
// its own) loses none that came between two reads. It counts as a wait of the id's slot. At
// most kMaxPending signals wait untaken; beyond that the oldest is dropped.
//
//   SignalQueue acks = hub.subscribe(SysState::P_Ack_GetFormation);
//   send(command);
//   while (auto reply = acks.next(deadline)) { ... }   // nullopt once the deadline passed
class SignalQueue {
 public:
  static constexpr std::size_t kMaxPending = 1024;

  SignalQueue() = default;  // subscribed to nothing: next() returns nullopt at once
  SignalQueue(SignalQueue&& o) noexcept = default;
  SignalQueue& operator=(SignalQueue&& o) noexcept;
  ~SignalQueue() { cancel(); }

  bool armed() const noexcept { return queue_ != nullptr; }
  // The oldest signal not yet taken. Waits for one at most until `until` (nullopt: without a
  // limit; a time already past: only looks); nullopt when none came by then.
  std::optional<SignalData> next(std::optional<WaitClock::time_point> until);
  // The oldest signal not yet taken, never waiting; nullopt when none is there.
  std::optional<SignalData> try_next();
  // Ends the subscription; the signals not taken are dropped.
  void cancel() noexcept;
  // The completion-callback form of next(): `fn` is called on the signalling thread after each
  // signal queued here (no lock of the hub held; it must not wait, nor take the GIL), until the
  // subscription ends. A call already under way when cancel() returns may still finish after:
  // `fn` holds only what stays valid (shared state). An empty function removes it.
  void set_on_signal(std::function<void()> fn);

 private:
  friend class Event;
  std::shared_ptr<detail::SlotMap> map_;
  std::shared_ptr<Slots> slot_;
  std::unique_ptr<Slots::Queue> queue_;
};

class Event {
 public:
  Event() : map_(std::make_shared<detail::SlotMap>()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Arms a wait on `key`. A NaN or negative time-out is refused: the line "set timeout
  // error" is printed, nothing is filed, and the returned wait is not armed. Its time-out
  // runs from its first wait, or from now with `begin`.
  SignalWait arm(const EventKey& key, Seconds timeout = std::nullopt, bool begin = false);
  // arm(key, timeout, true).wait().
  std::optional<SignalData> wait_for_signal(const EventKey& key, Seconds timeout = std::nullopt);
  // Delivers `data` to every wait armed on `key` now. Dropped when there is none.
  void create_signal(const EventKey& key, SignalData data = {});
  // Called after a signal reached a wait, on the signalling thread, with no lock of the hub
  // held (a thread that waits for replies elsewhere than on the hub learns to look). Set once,
  // before any other thread can signal; it stays while the hub lives.
  void set_on_delivery(std::function<void()> fn) { on_delivery_ = std::move(fn); }
  // Waits on `key` that begin from now on, while its slot stays filed, use `timeout`.
  // Ignored for an id without a slot or a refused time-out.
  void reset_timeout(const EventKey& key, Seconds timeout);
  // A standing subscription to `key`.
  SignalQueue subscribe(const EventKey& key);

  // The slots filed now.
  std::vector<std::shared_ptr<Slots>> slots() const;
  std::shared_ptr<Slots> slot(const EventKey& key) const;

 private:
  std::shared_ptr<detail::SlotMap> map_;
  std::function<void()> on_delivery_;
};

}  // namespace tarvik::system
