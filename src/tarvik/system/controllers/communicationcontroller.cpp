/*
 * Runs a link's receive and disconnect threads and provides its write lock. The receive thread
 * repeats read_once while the state is Start; pausing, resuming and deleting steer it by changing
 * the state under state_mutex_, signalling state_cond_ and, where a read may be blocked, calling
 * the kick. A requested disconnect marks Delete, waits for receiving_ to fall and only then closes
 * the link. Threads are joined without holding state_mutex_, because an ending thread needs it for
 * its last state change.
 */
#include "tarvik/system/controllers/communicationcontroller.hpp"

#include "tarvik/core/diag.hpp"

namespace tarvik::system {

namespace {
// The receive thread's longest wait in Stop before it looks at the state again.
constexpr auto kStopPause = std::chrono::seconds(2);
// Its pause when the link reported nothing to read.
constexpr auto kIdlePause = std::chrono::milliseconds(100);
}  // namespace

// ---- WriteLock ----

void WriteLock::lock() {
  std::unique_lock<std::mutex> l(mutex_);
  cond_.wait(l, [&] { return !held_; });
  held_ = true;
}

// Ownership is the flag held_, not a locked mutex, so a thread other than the one that locked may
// unlock. The flag is cleared without a check; a caller that wants an error for an unheld lock
// must test locked() first.
void WriteLock::unlock() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    held_ = false;
  }
  // Notified after the mutex is given back, so that the woken waiter does not at once block on it.
  // One waiter is enough, as only one can take the lock.
  cond_.notify_one();
}

bool WriteLock::try_lock() {
  std::lock_guard<std::mutex> l(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool WriteLock::try_lock_until(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock<std::mutex> l(mutex_);
  // time_point::max() is handled as no limit, since passing it to wait_until can overflow where
  // the library converts the time. On a time-out held_ is left alone, so false means the caller
  // owns nothing.
  if (until && *until != std::chrono::steady_clock::time_point::max()) {
    if (!cond_.wait_until(l, *until, [&] { return !held_; })) return false;
  } else {
    cond_.wait(l, [&] { return !held_; });
  }
  held_ = true;
  return true;
}

void WriteLock::lock_through(const Waiter& waiter) {
  // A slice that runs out leaves the lock untaken, so a wait broken off between slices has nothing
  // to give back.
  wait_through(waiter, [&](std::chrono::steady_clock::time_point slice_end) { return try_lock_until(slice_end); });
}

bool WriteLock::locked() const {
  std::lock_guard<std::mutex> l(mutex_);
  return held_;
}

// ---- CommunicationController ----

CommunicationController::CommunicationController() : buffer_(std::make_shared<Buffer>()) {}

CommunicationController::~CommunicationController() = default;

RecvState CommunicationController::recv_state() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

std::optional<CommunicationController::ThreadInfo> CommunicationController::last_thread() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_thread_;
}

bool CommunicationController::thread_alive(const ThreadInfo& info) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The OwnedThread objects are reused, so running() alone could describe a later thread. If
  // receive thread 1 is followed by disconnect thread 2 and receive thread 3, an info with
  // generation 1 no longer matches recv_generation_ 3 and is reported dead.
  if (info.disconnect) return info.generation == disconnect_generation_ && disconnect_thread_.running();
  return info.generation == recv_generation_ && recv_thread_.running();
}

bool CommunicationController::wait_idle_until(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Idle means that both flags have fallen. The threads may still be on their way out, which is
  // why join_threads is a separate step.
  auto idle = [&] { return !receiving_ && !disconnecting_; };
  if (!until) {
    state_cond_.wait(lock, idle);
    return true;
  }
  return state_cond_.wait_until(lock, *until, idle);
}

void CommunicationController::join_threads() {
  recv_thread_.join();
  disconnect_thread_.join();
}

bool CommunicationController::busy() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return receiving_;
}

void CommunicationController::start_receiving(const std::string& thread_name, std::function<Pass()> read_once,
                                              std::function<void()> kick) {
  recv_thread_.join();  // a receive thread that has ended
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Clears the sticky mark of an earlier disconnect; otherwise the new thread would skip its
    // loop and report DeleteDone at once.
    delete_pending_ = false;
    // Set before the thread exists, so that a disconnect arriving in between already waits for it
    // and busy() reports it. A failed start takes it back below.
    receiving_ = true;
    kick_ = std::move(kick);
    recv_generation_ = ++thread_count_;
    last_thread_ = ThreadInfo{thread_name, false, recv_generation_};
  }
  try {
    recv_thread_.start(thread_name, [this, read_once = std::move(read_once)] { receive_loop(read_once); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    receiving_ = false;
    throw;
  }
}

void CommunicationController::receive_loop(const std::function<Pass()>& read_once) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (!delete_pending_) state_ = RecvState::Start;
  state_cond_.notify_all();
  try {
    while (!delete_pending_) {
      if (state_ == RecvState::Start) {
        // Set under the lock that also guards the state: a pause either sees reading_ and kicks,
        // or has stored Stop before this thread could begin another read. The lock is dropped for
        // the read itself, so that others can change the state meanwhile.
        reading_ = true;
        lock.unlock();
        Pass pass = Pass::End;
        try {
          pass = read_once();
        } catch (...) {
          // The lock is retaken and reading_ cleared before the exception goes on; otherwise
          // pause_receiving would wait for this read for ever.
          lock.lock();
          reading_ = false;
          state_cond_.notify_all();
          throw;
        }
        lock.lock();
        reading_ = false;
        state_cond_.notify_all();
        if (pass == Pass::End) break;
        if (pass == Pass::Closed) {
          state_ = RecvState::DeleteDone;  // as after a disconnect: a connect may follow
          break;
        }
        // With nothing to read the loop would spin, so it rests for up to 100 ms; a Stop or Delete
        // ends the rest early.
        if (pass == Pass::Idle)
          state_cond_.wait_for(lock, kIdlePause, [&] { return delete_pending_ || state_ != RecvState::Start; });
      } else {
        RecvState seen = state_;
        state_cond_.wait_for(lock, kStopPause, [&] { return delete_pending_ || state_ != seen; });
      }
    }
  } catch (const std::exception& e) {
    // An exception from read_once arrives with the lock already retaken, and locking a unique_lock
    // that owns its mutex would throw, hence the test.
    if (!lock.owns_lock()) lock.lock();
    diag::error_line(std::string("receive thread ended: ") + e.what());
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    diag::error_line("receive thread ended on an unknown error");
  }
  // Only a requested Delete becomes DeleteDone here. A loop that ended on End or on an error keeps
  // its state, and receiving_ alone tells that it has gone.
  if (delete_pending_) state_ = RecvState::DeleteDone;
  receiving_ = false;
  state_cond_.notify_all();
}

bool CommunicationController::pause_receiving() {
  std::function<void()> kick;
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (delete_pending_) return false;
  // Stop is stored before the kick, so a reader that wakes finds it and does not start another
  // read.
  state_ = RecvState::Stop;
  state_cond_.notify_all();
  kick = kick_;
  if (reading_ && kick) {
    // The kick runs without state_mutex_, since the reader needs that mutex to clear reading_ and
    // the callback may take locks of its own.
    lock.unlock();
    kick();
    lock.lock();
  }
  state_cond_.wait(lock, [&] { return !reading_; });
  // Tested again because a Delete may have come in while the lock was released for the kick or the
  // wait.
  return !delete_pending_;
}

void CommunicationController::resume_receiving() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (delete_pending_) return;
  state_ = RecvState::Start;
  state_cond_.notify_all();
}

// The caller holds `lock` on state_mutex_; the wait releases it, so the receive thread can finish.
void CommunicationController::wait_receiver_gone(std::unique_lock<std::mutex>& lock) {
  state_cond_.wait(lock, [&] { return !receiving_; });
  // No receive thread ran to report the end of receiving (never connected, already
  // disconnected, or ended on an error): reported here.
  if (state_ == RecvState::Delete) state_ = RecvState::DeleteDone;
}

void CommunicationController::mark_delete() {
  std::function<void()> kick;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    delete_pending_ = true;
    state_ = RecvState::Delete;
    state_cond_.notify_all();
    if (receiving_) kick = kick_;
  }
  if (kick) kick();
}

void CommunicationController::request_disconnect(const std::string& thread_name, std::function<void()> close_link) {
  mark_delete();
  {
    // Checked and marked under the lock that the disconnect under way ends under, so this
    // Delete is either seen by that one's end or left to a new one.
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The Delete is already stored by mark_delete, so returning early loses nothing:
    // end_disconnecting of the running one turns it into DeleteDone.
    if (disconnecting_) return;  // the one under way closes the link
    disconnecting_ = true;
  }
  disconnect_thread_.join();  // an earlier one that has just ended
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    disconnect_generation_ = ++thread_count_;
    last_thread_ = ThreadInfo{thread_name, true, disconnect_generation_};
  }
  try {
    disconnect_thread_.start(thread_name, [this, close_link = std::move(close_link)] {
      {
        // The lock is confined to this block, so close_link runs without state_mutex_ and after
        // the receive loop has ended.
        std::unique_lock<std::mutex> lock(state_mutex_);
        wait_receiver_gone(lock);
      }
      try {
        close_link();
      } catch (...) {
        // The flag must fall on failure too, or wait_idle_until would never see an idle controller
        // and later disconnects would return early.
        end_disconnecting();
        throw;
      }
      end_disconnecting();
    });
  } catch (...) {
    end_disconnecting();
    throw;
  }
}

void CommunicationController::end_disconnecting() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  disconnecting_ = false;
  // A disconnect asked for while this one ran finds the link closed as well.
  if (state_ == RecvState::Delete && !receiving_) state_ = RecvState::DeleteDone;
  state_cond_.notify_all();
}

void CommunicationController::shut_down(const std::function<void()>& close_link) {
  // Delete has to be marked first, as it is what makes the receive thread leave and lets both
  // joins return. After them wait_receiver_gone does not block and merely settles the state.
  mark_delete();
  disconnect_thread_.join();
  recv_thread_.join();
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    wait_receiver_gone(lock);
  }
  close_link();
}

void CommunicationController::finish_disconnect() { disconnect_thread_.join(); }

}  // namespace tarvik::system
