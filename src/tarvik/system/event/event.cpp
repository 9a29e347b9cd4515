#include "tarvik/system/event/event.hpp"

#include <algorithm>
#include <utility>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"

// Locking: one lock per slot guards its count, data, time-out and pending waits; the map's
// lock is held for single map steps and, when taken under a slot lock, only to remove that
// slot. A slot's removal is marked under its lock, so a thread that found a slot in the map
// and then locks it can tell that it has gone and look again. Signal data is dropped only
// after every lock is released, since dropping a Python object takes the GIL.

namespace tarvik::system {

int Slots::num() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return num_;
}

Seconds Slots::timeout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_;
}

SignalData Slots::data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

namespace detail {
std::shared_ptr<Slots> SlotMap::find(const EventKey& key) const {
  for (const auto& s : slots)
    if (s->id() == key) return s;
  return nullptr;
}

std::shared_ptr<Slots> SlotMap::join(const EventKey& key, Seconds timeout, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    std::shared_ptr<Slots> s;
    {
      std::lock_guard<std::mutex> map_lock(mutex);
      s = find(key);
      if (!s) {
        s = std::make_shared<Slots>(key, timeout);
        slots.push_back(s);
      }
    }
    lock = std::unique_lock<std::mutex>(s->mutex_);
    if (s->removed_) {
      // Its last wait left meanwhile: file a new one. Unlock first, since `s` may hold the
      // last reference to the slot and its mutex.
      lock.unlock();
      continue;
    }
    ++s->num_;
    return s;
  }
}

std::shared_ptr<Slots> SlotMap::leave(const std::shared_ptr<Slots>& slot) {
  if (--slot->num_ > 0) return nullptr;
  slot->removed_ = true;
  std::lock_guard<std::mutex> map_lock(mutex);
  auto it = std::find(slots.begin(), slots.end(), slot);
  if (it == slots.end()) return nullptr;
  std::shared_ptr<Slots> removed = std::move(*it);
  slots.erase(it);
  return removed;
}
}  // namespace detail

SignalWait& SignalWait::operator=(SignalWait&& o) noexcept {
  if (this != &o) {
    cancel();
    map_ = std::move(o.map_);
    slot_ = std::move(o.slot_);
    rec_ = std::move(o.rec_);
    timeout_ = o.timeout_;
    begun_ = o.begun_;
    ended_ = o.ended_;
    deadline_ = o.deadline_;
  }
  return *this;
}

std::shared_ptr<Slots> SignalWait::leave() {
  if (!rec_->delivered) std::erase(slot_->pending_, rec_.get());
  return map_->leave(slot_);
}

std::optional<SignalData> SignalWait::wait() {
  std::optional<SignalData> out;
  wait_until(std::nullopt, out);
  return out;
}

bool SignalWait::wait_until(std::optional<WaitClock::time_point> until, std::optional<SignalData>& out) {
  if (ended_) throw RuntimeError("this wait has ended");
  out.reset();
  if (!rec_) {
    ended_ = true;
    return true;
  }
  std::shared_ptr<Slots> removed;
  {
    Slots& s = *slot_;
    std::unique_lock<std::mutex> lock(s.mutex_);
    if (!begun_) {
      begun_ = true;
      deadline_ = deadline_after(s.timeout_reset_ ? s.timeout_ : timeout_);
    }
    std::optional<WaitClock::time_point> end = deadline_;
    if (until && (!end || *until < *end)) end = until;
    auto delivered = [this] { return rec_->delivered; };
    if (end) s.cond_.wait_until(lock, *end, delivered);
    else s.cond_.wait(lock, delivered);
    if (rec_->delivered) out = std::move(rec_->data);
    else if (!deadline_ || WaitClock::now() < *deadline_) return false;  // only the slice is over
    removed = leave();
  }
  rec_.reset();
  slot_.reset();
  map_.reset();
  ended_ = true;
  return true;
}

void SignalWait::cancel() noexcept {
  ended_ = true;
  if (!rec_) return;
  std::shared_ptr<Slots> removed;
  {
    std::lock_guard<std::mutex> lock(slot_->mutex_);
    removed = leave();
  }
  rec_.reset();
  slot_.reset();
  map_.reset();
}

SignalWait Event::arm(const EventKey& key, Seconds timeout, bool begin) {
  SignalWait w;
  if (timeout && !timeout_valid(*timeout)) {
    diag::line("set timeout error");
    return w;
  }
  w.rec_ = std::make_unique<Slots::Waiter>();
  w.timeout_ = timeout;
  w.map_ = map_;
  std::unique_lock<std::mutex> lock;
  w.slot_ = map_->join(key, timeout, lock);
  w.slot_->pending_.push_back(w.rec_.get());
  if (begin) {
    // A plain wait's clock starts as it registers, under the same lock: a reset that
    // comes after registration belongs to later waits only.
    w.begun_ = true;
    w.deadline_ = deadline_after(w.slot_->timeout_reset_ ? w.slot_->timeout_ : timeout);
  }
  return w;
}

std::optional<SignalData> Event::wait_for_signal(const EventKey& key, Seconds timeout) {
  return arm(key, timeout, true).wait();
}

void Event::create_signal(const EventKey& key, SignalData data) {
  for (;;) {
    std::shared_ptr<Slots> s;
    {
      std::lock_guard<std::mutex> lock(map_->mutex);
      s = map_->find(key);
    }
    if (!s) return;
    SignalData old;
    std::vector<SignalData> overflow;
    std::vector<std::shared_ptr<const std::function<void()>>> callbacks;
    bool reached = false;
    {
      std::lock_guard<std::mutex> lock(s->mutex_);
      if (s->removed_) continue;
      reached = !s->pending_.empty() || !s->queues_.empty();
      for (Slots::Waiter* w : s->pending_) {
        w->data = data;
        w->delivered = true;
      }
      s->pending_.clear();
      for (Slots::Queue* q : s->queues_) {
        q->push_back(data);
        if (q->size() > SignalQueue::kMaxPending) {
          overflow.push_back(std::move(q->front()));
          q->pop_front();
        }
      }
      for (const auto& [q, fn] : s->on_signal_) callbacks.push_back(fn);
      old = std::exchange(s->data_, std::move(data));
    }
    // Woken after the lock is released, so a woken wait does not block on it at once. `s`
    // keeps the slot and its condition alive.
    s->cond_.notify_all();
    for (const auto& fn : callbacks) (*fn)();
    if (reached && on_delivery_) on_delivery_();
    return;
  }
}

void Event::reset_timeout(const EventKey& key, Seconds timeout) {
  if (timeout && !timeout_valid(*timeout)) return;
  std::shared_ptr<Slots> s = slot(key);
  if (!s) return;
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->timeout_ = timeout;
  s->timeout_reset_ = true;
}

SignalQueue Event::subscribe(const EventKey& key) {
  SignalQueue q;
  q.queue_ = std::make_unique<Slots::Queue>();
  q.map_ = map_;
  std::unique_lock<std::mutex> lock;
  q.slot_ = map_->join(key, std::nullopt, lock);
  q.slot_->queues_.push_back(q.queue_.get());
  return q;
}

SignalQueue& SignalQueue::operator=(SignalQueue&& o) noexcept {
  if (this != &o) {
    cancel();
    map_ = std::move(o.map_);
    slot_ = std::move(o.slot_);
    queue_ = std::move(o.queue_);
  }
  return *this;
}

std::optional<SignalData> SignalQueue::next(std::optional<WaitClock::time_point> until) {
  if (!queue_) return std::nullopt;
  Slots& s = *slot_;
  std::unique_lock<std::mutex> lock(s.mutex_);
  auto ready = [this] { return !queue_->empty(); };
  if (until) s.cond_.wait_until(lock, *until, ready);
  else s.cond_.wait(lock, ready);
  if (queue_->empty()) return std::nullopt;
  std::optional<SignalData> out(std::move(queue_->front()));
  queue_->pop_front();
  return out;
}

std::optional<SignalData> SignalQueue::try_next() {
  if (!queue_) return std::nullopt;
  std::lock_guard<std::mutex> lock(slot_->mutex_);
  if (queue_->empty()) return std::nullopt;
  std::optional<SignalData> out(std::move(queue_->front()));
  queue_->pop_front();
  return out;
}

void SignalQueue::cancel() noexcept {
  if (!queue_) return;
  std::shared_ptr<Slots> removed;
  Slots::Queue dropped;
  {
    std::lock_guard<std::mutex> lock(slot_->mutex_);
    std::erase(slot_->queues_, queue_.get());
    std::erase_if(slot_->on_signal_, [this](const auto& e) { return e.first == queue_.get(); });
    dropped.swap(*queue_);
    removed = map_->leave(slot_);
  }
  queue_.reset();
  slot_.reset();
  map_.reset();
}

void SignalQueue::set_on_signal(std::function<void()> fn) {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(slot_->mutex_);
  std::erase_if(slot_->on_signal_, [this](const auto& e) { return e.first == queue_.get(); });
  if (fn) slot_->on_signal_.emplace_back(queue_.get(), std::make_shared<const std::function<void()>>(std::move(fn)));
}

std::vector<std::shared_ptr<Slots>> Event::slots() const {
  std::lock_guard<std::mutex> lock(map_->mutex);
  return map_->slots;
}

std::shared_ptr<Slots> Event::slot(const EventKey& key) const {
  std::lock_guard<std::mutex> lock(map_->mutex);
  return map_->find(key);
}

}  // namespace tarvik::system
