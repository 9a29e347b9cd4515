#include "tarvik/core/thread.hpp"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace tarvik {

namespace {
thread_local bool t_owned_thread = false;
}  // namespace

bool on_owned_thread() noexcept { return t_owned_thread; }

namespace detail {
bool run_guarded(const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    what = "unknown exception";
  }
  try {
    diag::line(name + ": " + what);
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
  }
  return false;
}
}  // namespace detail

OwnedThread::~OwnedThread() {
  request_stop();
  if (inherited()) {
    let_go_inherited();
    return;
  }
  if (id_.load() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  join();
}

// In a forked child: the parent's thread is not here, and a thread of the parent may have held the
// lock at the fork. The handle is kept for good (destroying a joinable one would end the process).
void OwnedThread::let_go_inherited() noexcept {
  if (thread_.joinable()) new std::thread(std::move(thread_));
  id_.store(std::thread::id{});
  joinable_.store(false);
}

void OwnedThread::join() {
  if (inherited()) {
    let_go_inherited();
    return;
  }
  // Checked before the lock: the thread itself must not wait for a join of itself.
  if (id_.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (!thread_.joinable()) return;
  thread_.join();
  id_.store(std::thread::id{});
  joinable_.store(false);
}

void OwnedThread::launch(std::string name, std::function<void(State&, const std::string&)> run) {
  if (inherited()) let_go_inherited();
  std::lock_guard<std::mutex> lock(join_mutex_);
  std::lock_guard<std::mutex> launching(launch_mutex_);
  if (thread_.joinable()) {
    if (running() || id_.load() == std::this_thread::get_id())
      throw std::logic_error("thread '" + name + "' cannot start: the owner's thread is still running");
    thread_.join();
  }
  state_->stop.store(false);
  state_->running.store(true);
  try {
    thread_ = std::thread([this, st = state_, name = std::move(name), run = std::move(run)] {
      { std::lock_guard<std::mutex> launched(launch_mutex_); }  // the owner has recorded this thread
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      t_owned_thread = true;
      struct Ended {  // also when the thread is ended from outside (a forced unwind)
        State& s;
        ~Ended() { s.running.store(false); }
      } ended{*st};
      run(*st, name);
    });
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    state_->running.store(false);
    throw;
  }
  id_.store(thread_.get_id());
  epoch_.store(process_epoch());
  joinable_.store(true);
}

void OwnedThread::start(std::string name, std::function<void()> body) {
  launch(std::move(name), [body = std::move(body)](State&, const std::string& n) { detail::run_guarded(n, body); });
}

void OwnedThread::start_loop(std::string name, std::function<bool()> step, OnError on_error) {
  launch(std::move(name), [step = std::move(step), on_error](State& st, const std::string& n) {
    bool more = true;
    while (more && !st.stop.load()) {
      if (!detail::run_guarded(n, [&] { more = step(); }) && on_error == OnError::stop) break;
    }
  });
}

}  // namespace tarvik
