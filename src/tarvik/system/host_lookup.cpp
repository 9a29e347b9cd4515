#include "tarvik/system/host_lookup.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/system/resolve.hpp"

namespace tarvik::system::net {

namespace {

// The tests' stall: never destroyed, as a lookup thread may still wait on it when the process ends.
struct Stall {
  std::mutex mutex;
  std::condition_variable cv;
  bool stalled = false;
};
Stall& stall_state() {
  static Stall* s = new Stall;
  return *s;
}

struct Answered final : HostLookup {
  HostAddress answer;
  bool wait_until(WaitClock::time_point) override { return true; }
  const HostAddress& result() const override { return answer; }
};

struct Lookup final : HostLookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  HostAddress answer;
  OwnedThread thread;  // last: joined before the members it uses go away

  bool wait_until(WaitClock::time_point until) override {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, until, [&] { return done; });
  }
  const HostAddress& result() const override { return answer; }
};

// The lookups under way or ended and not joined yet. Made per process and never destroyed (a
// lookup's thread may outlive every static); a forked child leaves the parent's alone.
struct Lookups {
  const std::uint64_t epoch = process_epoch();
  std::mutex mutex;
  std::list<std::shared_ptr<Lookup>> all;

  // Joins the lookups that have ended (mutex held).
  void reap() {
    for (auto it = all.begin(); it != all.end();) {
      if ((*it)->thread.running()) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      it = all.erase(it);
    }
  }
};

std::atomic<Lookups*> g_lookups{nullptr};

Lookups& lookups() {
  Lookups* l = g_lookups.load();
  if (l && !forked_since(l->epoch)) return *l;
  auto* fresh = new Lookups;
  if (g_lookups.compare_exchange_strong(l, fresh)) return *fresh;
  delete fresh;  // another thread made it first
  return *l;
}

}  // namespace

std::shared_ptr<HostLookup> start_lookup(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1 || !is_drone_address(host)) {
    auto answered = std::make_shared<Answered>();
    answered->answer.addr = resolve_ipv4(host, &answered->answer.error, &answered->answer.code);
    return answered;
  }
  auto lookup = std::make_shared<Lookup>();
  Lookups& l = lookups();
  std::lock_guard lock(l.mutex);
  l.reap();
  Lookup* self = lookup.get();  // the registry holds it until its thread is joined
  lookup->thread.start("host-lookup", [self, host] {
    {
      Stall& st = stall_state();
      std::unique_lock stall(st.mutex);
      st.cv.wait(stall, [&st] { return !st.stalled; });
    }
    HostAddress found;
    found.addr = resolve_ipv4(host, &found.error, &found.code);
    {
      std::lock_guard done(self->mutex);
      self->answer = std::move(found);
      self->done = true;
    }
    self->cv.notify_all();
  });
  l.all.push_back(lookup);
  return lookup;
}

void stall_lookups(bool stalled) {
  Stall& st = stall_state();
  {
    std::lock_guard lock(st.mutex);
    st.stalled = stalled;
  }
  st.cv.notify_all();
}

std::size_t lookup_threads() {
  Lookups& l = lookups();
  std::lock_guard lock(l.mutex);
  l.reap();
  return l.all.size();
}

}  // namespace tarvik::system::net
