#include "tarvik/core/sample_bell.hpp"

#include <algorithm>
#include <new>

#include "tarvik/core/fork_epoch.hpp"

namespace tarvik {

SampleBell::SampleBell() : state_(new State{process_epoch(), {}, {}}) {}

SampleBell::~SampleBell() {
  State* s = state_.load();
  if (!forked_since(s->epoch)) delete s;  // a parent's state is never touched in a child
}

SampleBell::State& SampleBell::here() const noexcept {
  State* s = state_.load();
  while (forked_since(s->epoch)) {
    State* fresh = new (std::nothrow) State{process_epoch(), {}, {}};
    if (!fresh) std::terminate();
    if (state_.compare_exchange_strong(s, fresh)) {
      count_.store(0);
      return *fresh;
    }
    delete fresh;  // another thread of the child made it first
  }
  return *s;
}

void SampleBell::ring() noexcept {
  if (count_.load() == 0) return;
  State& s = here();
  // Told after the lock: a tap's word takes its own lock and writes a descriptor.
  std::shared_ptr<Tap> told[8];
  std::size_t n = 0;
  std::vector<std::shared_ptr<Tap>> more;
  {
    std::lock_guard lock(s.mu);
    auto gone = std::remove_if(s.taps.begin(), s.taps.end(), [&](const std::weak_ptr<Tap>& w) {
      std::shared_ptr<Tap> t = w.lock();
      if (!t) return true;
      if (t->take()) {
        if (n < std::size(told)) {
          told[n++] = std::move(t);
        } else {
          try {
            more.push_back(std::move(t));
          } catch (const std::bad_alloc&) {
            t->arm();  // told at the next ring
          }
        }
      }
      return false;
    });
    s.taps.erase(gone, s.taps.end());
    count_.store(s.taps.size());
  }
  for (std::size_t i = 0; i < n; ++i) told[i]->rung();
  for (auto& t : more) t->rung();
}

void SampleBell::add(const std::shared_ptr<Tap>& tap) {
  State& s = here();
  std::lock_guard lock(s.mu);
  s.taps.push_back(tap);
  count_.store(s.taps.size());
}

std::size_t SampleBell::taps() const noexcept {
  State& s = here();
  std::lock_guard lock(s.mu);
  return static_cast<std::size_t>(
      std::count_if(s.taps.begin(), s.taps.end(), [](const std::weak_ptr<Tap>& w) { return !w.expired(); }));
}

}  // namespace tarvik
