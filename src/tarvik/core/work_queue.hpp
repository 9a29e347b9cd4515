// Jobs run in order by a fixed set of owned worker threads. post() queues a job; shutdown()
// runs every job queued so far, then ends and joins the workers (final: later posts throw
// tarvik::RuntimeError). Workers start at the first post. An exception that escapes a job is
// printed by the thread's catch-all and the worker goes on. close() refuses later posts as
// shutdown() does, but does not wait for the workers (for one that may never come back).
//
//   WorkQueue q("http-worker", 8);
//   q.post([] { serve_one(); });
//   q.shutdown();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/thread.hpp"

namespace tarvik {

class WorkQueue {
 public:
  WorkQueue(std::string name, std::size_t workers) : name_(std::move(name)), count_(workers ? workers : 1) {}
  ~WorkQueue() { shutdown(); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> job);
  void shutdown();
  void close();
  bool shut_down() const;
  // Jobs queued and not yet started.
  std::size_t waiting() const;
  // True on one of this queue's workers.
  bool on_worker() const;

 private:
  void work();

  const std::string name_;
  const std::size_t count_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool shut_ = false;
  std::vector<std::thread::id> ids_;
  std::vector<std::unique_ptr<OwnedThread>> workers_;  // last: joined before the queue goes away
};

}  // namespace tarvik
