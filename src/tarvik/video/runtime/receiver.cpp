#include "tarvik/video/runtime/receiver.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "tarvik/core/errors.hpp"

namespace tarvik::video {

namespace {
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

struct Receiver::Run {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // guarded by m
  Keepalive keepalive;
  std::atomic<std::thread::id> thread_id{};
  OwnedThread thread;  // last: joined before the members above go away
};

class Receiver::Hooks : public RunHooks {
 public:
  Hooks(Receiver& r) : r_(r) {}
  void state(StreamState s) override { r_.set_state(s); }
  void streaming() override {
    r_.set_state(StreamState::Streaming);
    r_.last_fps_time_ = monotonic_now();
  }
  void picture(Picture&& picture, bool whole) override {
    std::int64_t number = r_.frame_count_.fetch_add(1);
    r_.sink_.deliver(std::move(picture), number, whole);
    // Rate over windows of at least one second, on the monotonic clock.
    ++r_.fps_frame_count_;
    double now = monotonic_now();
    double elapsed = now - r_.last_fps_time_;
    if (elapsed >= 1.0) {
      r_.fps_.store(static_cast<double>(r_.fps_frame_count_) / elapsed);
      r_.fps_frame_count_ = 0;
      r_.last_fps_time_ = now;
    }
  }
  void skipped() override { r_.skipped_.fetch_add(1); }
  void skipped_frame() override { r_.skipped_frames_.fetch_add(1); }
  void failed(const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(r_.text_mutex_);
      r_.last_error_ = message;
    }
    r_.set_state(StreamState::Error);
    try {
      r_.sink_.stream_error(message);
    } catch (...) {
    }
  }

 private:
  Receiver& r_;
};

Receiver::Receiver(FrameSink& sink, std::string thread_name) : sink_(sink), thread_name_(std::move(thread_name)) {}

Receiver::~Receiver() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    runs = std::move(released_);
    if (current_) runs.push_back(std::move(current_));
  }
  for (auto& run : runs) run->stop->store(true);
  // Each run's OwnedThread joins as `runs` goes away (or detaches, for the calling thread's own).
}

bool Receiver::running() const {
  std::lock_guard<std::mutex> lock(runs_mutex_);
  if (!current_) return false;
  std::lock_guard<std::mutex> run_lock(current_->m);
  return !current_->done;
}

bool Receiver::start(RunSetup setup, Keepalive keepalive) {
  std::shared_ptr<Run> run = std::make_shared<Run>();
  {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    if (current_) {
      std::lock_guard<std::mutex> run_lock(current_->m);
      if (!current_->done) throw RuntimeError("Stream already running");
    }
    // One run delivers at a time: a released run that lasts keeps the next from starting.
    for (const auto& r : released_) {
      std::lock_guard<std::mutex> run_lock(r->m);
      if (!r->done) return false;
    }
    frame_count_ = 0;
    fps_ = 0.0;
    skipped_ = 0;
    skipped_frames_ = 0;
    {
      std::lock_guard<std::mutex> text_lock(text_mutex_);
      last_error_.reset();
    }
    // An ended run goes with its thread (joined at the next wait_released).
    if (current_) released_.push_back(std::move(current_));
    run->keepalive = std::move(keepalive);
    current_ = run;
  }
  Run* r = run.get();
  try {
    r->thread.start(thread_name_, [this, r, setup = std::move(setup)] {
      r->thread_id = std::this_thread::get_id();
      body(*r, setup);
    });
  } catch (...) {
    std::lock_guard<std::mutex> run_lock(r->m);
    r->done = true;  // a run whose thread never started counts as ended
    r->keepalive.reset();
    throw;
  }
  return true;
}

void Receiver::body(Run& run, const RunSetup& setup) noexcept {
  Hooks hooks(*this);
  sink_.run_begins();
  run_decode(setup, run.stop, hooks);
  if (state() != StreamState::Error) set_state(StreamState::Stopped);
  // The run ends inside the sink's last step: a waiter (stop(), the exit hook) that sees it ended
  // goes on into the interpreter's end only once this thread has let go of Python for good.
  sink_.run_ends([&run] {
    Keepalive keepalive;
    {
      std::lock_guard<std::mutex> lock(run.m);
      run.done = true;
      keepalive = std::move(run.keepalive);
      run.cv.notify_all();
    }
    // May release the last reference to the owner (and so this receiver and the sink): nothing after it.
  });
}

void Receiver::request_stop_all() noexcept {
  std::lock_guard<std::mutex> lock(runs_mutex_);
  if (current_) current_->stop->store(true);
  for (auto& r : released_) r->stop->store(true);
}

bool Receiver::wait_run(Run& run, Seconds timeout) {
  std::unique_lock<std::mutex> lock(run.m);
  auto deadline = deadline_after(timeout);
  if (!deadline) {
    run.cv.wait(lock, [&] { return run.done; });
    return true;
  }
  return run.cv.wait_until(lock, *deadline, [&] { return run.done; });
}

void Receiver::release_current() {
  std::lock_guard<std::mutex> lock(runs_mutex_);
  if (!current_) return;
  current_->stop->store(true);
  released_.push_back(std::move(current_));
}

void Receiver::mark_stopped() noexcept {
  std::lock_guard<std::mutex> lock(runs_mutex_);
  if (!current_) set_state(StreamState::Stopped);
}

bool Receiver::wait_released(Seconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    std::shared_ptr<Run> pending;
    std::vector<std::shared_ptr<Run>> ended;  // joined as this goes away, outside the locks
    {
      std::lock_guard<std::mutex> lock(runs_mutex_);
      std::vector<std::shared_ptr<Run>> keep;
      for (auto& run : released_) {
        bool done;
        {
          std::lock_guard<std::mutex> run_lock(run->m);
          done = run->done;
        }
        if (done) {
          ended.push_back(std::move(run));
        } else {
          if (!pending) pending = run;
          keep.push_back(std::move(run));
        }
      }
      released_ = std::move(keep);
    }
    ended.clear();
    if (!pending) return true;
    Seconds left;
    if (deadline) left = std::max(0.0, std::chrono::duration<double>(*deadline - WaitClock::now()).count());
    if (!wait_run(*pending, left)) return false;
  }
}

bool Receiver::wait_all_ended(Seconds timeout) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    runs = released_;
    if (current_) runs.push_back(current_);
  }
  auto deadline = deadline_after(timeout);
  for (auto& run : runs) {
    Seconds left;
    if (deadline) left = std::max(0.0, std::chrono::duration<double>(*deadline - WaitClock::now()).count());
    if (!wait_run(*run, left)) return false;
  }
  return true;
}

bool Receiver::on_decode_thread() const {
  auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(runs_mutex_);
  if (current_ && current_->thread_id.load() == me) return true;
  for (const auto& r : released_)
    if (r->thread_id.load() == me) return true;
  return false;
}

std::optional<std::string> Receiver::last_error() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return last_error_;
}

}  // namespace tarvik::video
