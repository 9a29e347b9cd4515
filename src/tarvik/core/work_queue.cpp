/*
 * Each method takes mutex_ before it touches the shared jobs, flag, ids or workers. The lock is
 * released before a job runs or a thread is joined, so a job may itself post.
 */
#include "tarvik/core/work_queue.hpp"

#include <algorithm>

#include "tarvik/core/errors.hpp"

namespace tarvik {

void WorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) throw RuntimeError(name_ + ": the work queue has ended");
    jobs_.push_back(std::move(job));
    if (workers_.empty()) {
      for (std::size_t i = 0; i < count_; ++i) {
        workers_.push_back(std::make_unique<OwnedThread>());
        // The new worker blocks on mutex_ in work() until this post releases it, then finds the
        // job already queued.
        workers_.back()->start(name_, [this] { work(); });
      }
    }
  }
  wake_.notify_one();
}

void WorkQueue::work() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered before the first job is taken, so on_worker() is true inside every job.
    ids_.push_back(std::this_thread::get_id());
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return shut_ || !jobs_.empty(); });
      // shut_ alone does not end a worker; jobs still queued are run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    detail::run_guarded(name_, job);
  }
}

void WorkQueue::shutdown() {
  // Joining happens without mutex_, which workers need to drain jobs_. The pointers stay valid:
  // workers_ keeps ownership, and post() adds none once shut_ is set.
  std::vector<OwnedThread*> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    for (auto& w : workers_) workers.push_back(w.get());
  }
  wake_.notify_all();
  for (OwnedThread* w : workers) w->join();
}

void WorkQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
  }
  wake_.notify_all();
}

bool WorkQueue::shut_down() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shut_;
}

std::size_t WorkQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

bool WorkQueue::on_worker() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

}  // namespace tarvik
