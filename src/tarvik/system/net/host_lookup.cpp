#include "tarvik/system/net/host_lookup.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/system/net/resolve.hpp"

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
  explicit Lookup(std::string host) : host(std::move(host)) {}
  const std::string host;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  HostAddress answer;

  bool wait_until(WaitClock::time_point until) override {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, until, [&] { return done; });
  }
  const HostAddress& result() const override { return answer; }

  // Asks the resolver (after the tests' stall) and hands the answer to the waiter.
  void resolve() {
    {
      Stall& st = stall_state();
      std::unique_lock stall(st.mutex);
      st.cv.wait(stall, [&st] { return !st.stalled; });
    }
    HostAddress found;
    found.addr = resolve_ipv4(host, &found.error, &found.code);
    {
      std::lock_guard lock(mutex);
      answer = std::move(found);
      done = true;
    }
    cv.notify_all();
  }
};

// The process's lookup threads: at most kMostLookups at once, each resolving the lookups waiting
// for one in turn and ending when none waits. A lookup begun while all are busy (their resolver
// stalled, their callers maybe gone) waits for one, its caller through its own wait; one whose
// caller left before a thread took it is never asked. Made per process and never destroyed (a
// thread may outlive every static); a forked child leaves the parent's alone.
constexpr std::size_t kMostLookups = 8;

struct Lookups {
  const std::uint64_t epoch = process_epoch();
  std::mutex mutex;
  std::list<std::unique_ptr<OwnedThread>> threads;  // running, or ended and not joined yet
  std::size_t busy = 0;                             // threads that have not yet found no lookup waiting
  std::deque<std::weak_ptr<Lookup>> waiting;

  // Joins the threads that have ended (mutex held).
  void reap() {
    for (auto it = threads.begin(); it != threads.end();) {
      if ((*it)->running()) {
        ++it;
        continue;
      }
      (*it)->join();
      it = threads.erase(it);
    }
  }

  // The next lookup whose caller still waits; none: the asking thread ends (no longer busy).
  std::shared_ptr<Lookup> next() {
    std::lock_guard lock(mutex);
    while (!waiting.empty()) {
      std::shared_ptr<Lookup> l = waiting.front().lock();
      waiting.pop_front();
      if (l) return l;
    }
    --busy;
    return nullptr;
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
  auto lookup = std::make_shared<Lookup>(host);
  Lookups& l = lookups();
  std::lock_guard lock(l.mutex);
  l.reap();
  if (l.busy >= kMostLookups) {
    std::erase_if(l.waiting, [](const std::weak_ptr<Lookup>& w) { return w.expired(); });  // callers gone
    l.waiting.push_back(lookup);
    return lookup;
  }
  auto thread = std::make_unique<OwnedThread>();
  // The first lookup is held by its thread until answered; the ones it takes after are held by
  // their callers (a caller gone: never asked).
  thread->start("host-lookup", [&l, first = lookup]() mutable {
    for (std::shared_ptr<Lookup> next = std::move(first); next; next = l.next()) next->resolve();
  });
  ++l.busy;
  l.threads.push_back(std::move(thread));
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
  return l.threads.size();
}

}  // namespace tarvik::system::net
