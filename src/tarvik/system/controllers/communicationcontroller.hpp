// The link controllers' common part: a receive buffer, the receive-state contract between the
// owner, the receive thread and the disconnect thread, the write lock, and the loop and thread
// handling that the network and serial controllers share.
//
// Receive state: Uninit -> (receive thread) Start -> (reset) Stop -> Start ... -> (disconnect)
// Delete -> (receive thread leaving, or the disconnect thread when none ran) DeleteDone.
// A requested Delete is sticky: neither the receive thread's first Start nor a reset's Stop or
// Start replaces it. Waits on the state are condition waits, never polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvik/core/thread.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/system/controllers/buffer.hpp"
#include "tarvik/system/net/wakeable_fd.hpp"

namespace tarvik::system {

enum class ControllerType { NetworkController = 1, SerialController = 2 };
enum class RecvState { Uninit = 1, Start = 2, Stop = 3, Delete = 4, DeleteDone = 5 };

// A plain, non-reentrant lock whose holder can be asked about, and whose acquisition from a
// caller that may be interrupted waits in slices.
class WriteLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // Waits until `until` (nullopt: no limit); false when it passed first.
  bool try_lock_until(std::optional<std::chrono::steady_clock::time_point> until);
  // Waits without a limit, through `waiter`.
  void lock_through(const Waiter& waiter);
  bool locked() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool held_ = false;
};

class CommunicationController {
 public:
  CommunicationController();
  virtual ~CommunicationController();
  CommunicationController(const CommunicationController&) = delete;
  CommunicationController& operator=(const CommunicationController&) = delete;

  const std::shared_ptr<Buffer>& get_buffer() const noexcept { return buffer_; }
  RecvState recv_state() const;
  WriteLock& write_lock() noexcept { return write_lock_; }

  // Stops receiving and closes the link on a disconnect thread; returns at once.
  virtual void disconnect() {}

  // The thread started last (receive or disconnect), for the Python face.
  struct ThreadInfo {
    std::string name;
    bool disconnect = false;   // the disconnect thread, else the receive thread
    unsigned generation = 0;   // counts the threads the controller started
  };
  std::optional<ThreadInfo> last_thread() const;
  // Whether the thread that `info` describes still runs.
  bool thread_alive(const ThreadInfo& info) const;
  // Waits until `until` (nullopt: no limit) for no worker thread to run; true when none does.
  bool wait_idle_until(std::optional<std::chrono::steady_clock::time_point> until);
  // Waits until no worker thread of the controller runs, and joins them.
  void join_threads();

 protected:
  // What one pass of a receive loop did.
  enum class Pass { Again, Idle, End, Closed };  // Closed: the peer ended the link, which is gone

  // Runs `write` holding the write lock (taken through `waiter`); the lock is given back on
  // every path.
  template <class F>
  auto with_write_lock(const Waiter& waiter, F&& write) {
    write_lock_.lock_through(waiter);
    std::lock_guard<WriteLock> held(write_lock_, std::adopt_lock);
    return write();
  }
  // For connect: true when a link is open or a receive thread runs.
  bool busy() const;
  // Starts the receive thread, which runs `read_once` on every pass in Start, waits in Stop,
  // and ends on Delete or when `read_once` says End. `kick` wakes a read in progress.
  void start_receiving(const std::string& thread_name, std::function<Pass()> read_once, std::function<void()> kick);
  // Pauses the receive thread (Stop, kicked out of any read) and waits until no read of the
  // link is in progress. Returns false when a Delete is pending.
  bool pause_receiving();
  // Back to Start after a pause, unless a Delete is pending.
  void resume_receiving();
  // Stores Delete, kicks the receive thread, and has a disconnect thread run `close_link`
  // once no receive thread runs (at once when none does).
  void request_disconnect(const std::string& thread_name, std::function<void()> close_link);
  // For disposal: the same without a thread, waiting here.
  void shut_down(const std::function<void()>& close_link);
  // Waits for a disconnect in progress to finish (connect after disconnect).
  void finish_disconnect();

  // Serialises connect, the resets and the closing of the link.
  std::mutex link_mutex_;

 private:
  void receive_loop(const std::function<Pass()>& read_once);
  void wait_receiver_gone(std::unique_lock<std::mutex>& lock);
  void end_disconnecting();
  // Stores a sticky Delete and kicks a receive thread out of its read.
  void mark_delete();

  std::shared_ptr<Buffer> buffer_;
  WriteLock write_lock_;

  mutable std::mutex state_mutex_;
  std::condition_variable state_cond_;
  RecvState state_ = RecvState::Uninit;
  bool delete_pending_ = false;
  bool receiving_ = false;  // a receive thread runs its loop
  bool reading_ = false;    // the receive thread is inside a read of the link
  bool disconnecting_ = false;  // a disconnect thread runs
  std::function<void()> kick_;

  OwnedThread recv_thread_;
  OwnedThread disconnect_thread_;
  std::optional<ThreadInfo> last_thread_;
  unsigned thread_count_ = 0;
  unsigned recv_generation_ = 0;
  unsigned disconnect_generation_ = 0;
};

}  // namespace tarvik::system
