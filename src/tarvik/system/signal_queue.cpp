#include "tarvik/system/signal_queue.hpp"

#include <algorithm>
#include <utility>

// Signal data is dropped only after every lock is released: dropping a Python object's
// holder takes the GIL.

namespace tarvik::system {

namespace detail {

std::shared_ptr<QueueMap> make_queue_map() { return std::make_shared<QueueMap>(); }

void feed_queues(QueueMap& queues, const EventKey& key, const SignalData& data) {
  std::vector<std::shared_ptr<QueueSub>> targets;
  {
    std::lock_guard<std::mutex> lock(queues.mutex);
    if (queues.subs.empty()) return;
    for (const auto& s : queues.subs)
      if (s->key == key) targets.push_back(s);
  }
  for (const auto& s : targets) {
    std::optional<SignalData> overflow;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->items.push_back(data);
      if (s->items.size() > SignalQueue::kMaxPending) {
        overflow = std::move(s->items.front());
        s->items.pop_front();
      }
    }
    s->cond.notify_all();
  }
}

}  // namespace detail

SignalQueue& SignalQueue::operator=(SignalQueue&& o) noexcept {
  if (this != &o) {
    cancel();
    map_ = std::move(o.map_);
    sub_ = std::move(o.sub_);
  }
  return *this;
}

std::optional<SignalData> SignalQueue::next(std::optional<WaitClock::time_point> until) {
  if (!sub_) return std::nullopt;
  detail::QueueSub& s = *sub_;
  std::unique_lock<std::mutex> lock(s.mutex);
  auto ready = [&s] { return !s.items.empty(); };
  if (until) s.cond.wait_until(lock, *until, ready);
  else s.cond.wait(lock, ready);
  if (s.items.empty()) return std::nullopt;
  std::optional<SignalData> out(std::move(s.items.front()));
  s.items.pop_front();
  return out;
}

void SignalQueue::cancel() noexcept {
  if (!sub_) return;
  {
    std::lock_guard<std::mutex> lock(map_->mutex);
    std::erase(map_->subs, sub_);
  }
  std::deque<SignalData> dropped;
  {
    std::lock_guard<std::mutex> lock(sub_->mutex);
    dropped.swap(sub_->items);
  }
  sub_.reset();
  map_.reset();
}

SignalQueue Event::subscribe(const EventKey& key) {
  SignalQueue q;
  q.map_ = queues_;
  q.sub_ = std::make_shared<detail::QueueSub>(key);
  std::lock_guard<std::mutex> lock(queues_->mutex);
  queues_->subs.push_back(q.sub_);
  return q;
}

}  // namespace tarvik::system
