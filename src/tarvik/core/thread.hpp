// Every C++ thread of the library starts through OwnedThread: a named thread that belongs to
// the object holding it, which joins it at the latest in its destructor. An exception that
// escapes the thread's body is caught at the top (it would abort the interpreter), printed
// as one diagnostic line "<name>: <what>", and then ends the thread or, for a loop that asks
// for it, lets the loop go on.
//
//   class Receiver {
//     OwnedThread thread_;   // declared last: joined before the members it uses go away
//    public:
//     void start() {
//       thread_.start_loop("tcp-recv", [this] { return receive_once(); }, OnError::keep_going);
//     }
//     void stop() { thread_.request_stop(); close_socket(); thread_.join(); }
//   };
//
// request_stop() only sets a flag that start_loop tests between steps and that a body may
// poll (stop_requested()); waking a step that blocks (closing its socket, notifying its
// condition) is the owner's part.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarvik/core/fork_epoch.hpp"

namespace tarvik {

// What an exception that escapes one step of a loop does to the loop.
enum class OnError { stop, keep_going };

class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Requests a stop and joins. On the thread itself (the owner released from its own
  // thread) the thread is detached instead; it ends on its own.
  ~OwnedThread();

  // Runs body() once on a new thread named `name` (the OS name keeps the first 15 bytes).
  // Throws std::logic_error while a thread started earlier is still running; one that has
  // ended is joined first. Clears an earlier stop request.
  void start(std::string name, std::function<void()> body);
  // Calls step() until it returns false or a stop is requested. An exception escaping a step
  // is printed and, with OnError::stop, ends the loop; with OnError::keep_going the next step
  // follows.
  void start_loop(std::string name, std::function<bool()> step, OnError on_error = OnError::stop);

  // Asks the thread to end; it does not wait.
  void request_stop() noexcept { state_->stop.store(true); }
  bool stop_requested() const noexcept { return state_->stop.load(); }
  // True from start() until the body has returned. A thread of the parent, in a forked child,
  // is not running (it does not exist here).
  bool running() const noexcept { return state_->running.load() && !inherited(); }
  // True between start() and join().
  bool joinable() const noexcept { return joinable_.load(); }

  // Waits for the thread to end. Idempotent; several threads may call it at once. Called on
  // the thread itself it returns at once without joining. In a forked child, a thread started
  // by the parent is let go of (never joined: it does not exist here).
  void join();

 private:
  // Shared with the thread, which may outlive this object when it released its owner itself.
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
  };
  void launch(std::string name, std::function<void(State&, const std::string&)> run);
  bool inherited() const noexcept { return joinable_.load() && forked_since(epoch_.load()); }
  void let_go_inherited() noexcept;

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<bool> joinable_{false};
  std::atomic<std::thread::id> id_{};  // the running thread's id, read without the lock
  std::atomic<std::uint64_t> epoch_{0};  // process_epoch() when the thread started
  std::mutex join_mutex_;              // guards thread_ for start and join
  std::mutex launch_mutex_;            // held by start until the new thread is recorded
  std::thread thread_;
};

// True on a thread that OwnedThread started (the library's own threads): their diagnostic
// lines go through the line writer, never waiting for the program's output.
bool on_owned_thread() noexcept;

namespace detail {
// The catch-all: runs fn(), prints "<name>: <what>" for an escaping exception and returns
// false then, true otherwise. A forced unwind (the thread ended from outside) passes on.
bool run_guarded(const std::string& name, const std::function<void()>& fn);
}  // namespace detail

}  // namespace tarvik
