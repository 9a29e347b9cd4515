// A pool of PostgreSQL connections, each owned by a worker thread that runs the queued jobs one
// at a time; growth, refusals and the close's bounds: docs/dev/store.md, "The pool". No Python:
// completion is a callback on the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/logging/store/pg/pg_conn.hpp"

namespace tarvik::logging::pg {

class Job {
 public:
  virtual ~Job() = default;
  // Runs on a worker thread with that worker's connection.
  virtual void run(Connection& conn, const StopCheck& stop) = 0;

  // Asks the job to end early: before it starts it is not run; while it runs, its statement is
  // cancelled on the server. The job then ends with sql::Interrupted.
  void cancel() noexcept { cancelled_.store(true); }
  bool cancelled() const noexcept { return cancelled_.load(); }

  std::exception_ptr error;  // what run() threw, or why the job never ran
  // Called exactly once when the job has ended, from the thread that ended it.
  std::function<void(Job&)> on_done;
  std::string name;  // names the job in texts (the operation)
  // No caller waits for it (handed over): counted by Pool::handed_over_unfinished() until its
  // end has been told.
  bool handed_over = false;
  std::uint64_t handed_over_seq = 0;  // its place among the pool's handed-over jobs
  // Ended unrun by drop_handed_over_since(): its owner tells nobody of that end.
  std::atomic<bool> dropped{false};
  // The server process its statements run in, once it runs (see Pool::ask_server).
  std::atomic<int> backend{0};
  ServerAddress server;  // where that process is (under the pool's lock)

 private:
  std::atomic<bool> cancelled_{false};
};

class Pool {
 public:
  using Done = std::function<void(std::exception_ptr)>;

  // Checks the connection string; opens nothing yet. Throws LibraryMissing without libpq.
  Pool(std::string conninfo, int min_connections, int max_connections);
  // Closes the pool if that has not been done, and joins every worker.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens the minimum number of connections; `done` is called once, with the first failure or
  // with nothing when all are open. A failure closes the pool.
  void open(Done done);
  // Queues a job; throws an interface error once the pool is closing.
  void submit(std::shared_ptr<Job> job);
  // Takes a cancelled job out of the queue when no worker has taken it yet: it ends at once
  // with sql::Interrupted (on this thread). A job already running ends through its stop check.
  void withdraw(const Job& job);
  // Refuses new jobs; the queued and running ones still run, nothing is cancelled. Each caller's
  // `done` is called once the last worker has ended, or after kCloseStall without progress (the
  // workers then finish in the background). `watch` false leaves the waiting to the caller.
  void close(Done done, bool watch = true);
  // Calls `done` once every worker has ended: at once when none is left, else on the last
  // worker's thread. A pool may keep itself alive through it (a copy of its shared_ptr in
  // `done`) until it has ended, and is then destroyed on that thread.
  void when_ended(Done done);
  // Joins the workers that have ended (all of them after close is done).
  void join();

  // Ending at interpreter exit, after close(): progress (jobs ended plus passes of the
  // connections that moved bytes to or from the server), whether every worker has ended, a
  // cancel of every job not ended (a job it stops ends with `why`), and abandon(): the names of
  // the jobs still queued or running, which the caller gives up with their workers. A pool given
  // up must never be destroyed (its destructor would join workers that may never end).
  std::uint64_t progress() const;
  bool ended() const;
  // Handed-over jobs submitted whose end has not been told yet (their on_done not returned).
  std::int64_t handed_over_unfinished() const;
  // A mark of the handed-over jobs submitted so far, and whether every one of them has been told
  // its end (those submitted after the mark are not waited for).
  std::uint64_t handed_over_mark() const;
  bool handed_over_done_before(std::uint64_t mark) const;
  // Takes the handed-over jobs submitted at or after `mark` and not started yet out of the queue
  // and ends them with `why`, marked dropped; returns how many.
  std::size_t drop_handed_over_since(std::uint64_t mark, std::exception_ptr why);
  void cancel_all(std::exception_ptr why);
  // The exit's question: whether the server still works on the running jobs, in its own view,
  // asked on the pool's own connections held by its "pg-ask" thread (opened by
  // prepare_question(), ahead of the question). ask_server() returns a ticket; server_answer()
  // is nullopt until an answer came. Anything that fails answers false.
  void prepare_question();
  std::uint64_t ask_server();
  std::optional<bool> server_answer(std::uint64_t ticket) const;
  // Ends the questions: their connections are let go at once (a question on its way is dropped)
  // and the thread is joined.
  void end_questions();
  // The names of the jobs cancel_all() ended unfinished (nothing of them was done).
  std::vector<std::string> ended_by_cancel_all() const;
  std::vector<std::string> abandon();

  bool closing() const;
  int connections() const;  // open or opening
  // True in a process forked from the one that made the pool: its connections and workers are
  // the parent's. Nothing is sent, queued, closed or joined here; it must never be destroyed.
  bool inherited() const noexcept { return forked_since(epoch_); }
  int min_connections() const noexcept { return min_; }
  int max_connections() const noexcept { return max_; }

 private:
  struct Worker {
    OwnedThread thread;
    bool ended = false;
    std::shared_ptr<Job> job;  // the job it runs, if any
  };
  // The running jobs' server processes (a list of pids) by the server they are on (lock held).
  std::vector<std::pair<ServerAddress, std::string>> running_backends() const;
  void answer_questions();  // the "pg-ask" thread
  void start_worker(bool opening);  // lock held
  // `withdrawn_before`: withdrawn_ when the worker was started.
  void work(Worker* self, bool opening, std::uint64_t withdrawn_before);
  std::unique_ptr<Connection> connect(const StopCheck& stop);
  void finish_open(std::exception_ptr error);  // lock not held
  // Runs one job on the worker's connection, which is opened first when there is none and
  // opened again (the job run once more) when it is found dead before the job sent anything.
  // False when that opening was refused while another connection is alive: the job is back at
  // the head of the queue, and the worker, without a connection, ends.
  bool run_job(std::unique_ptr<Connection>& conn, const std::shared_ptr<Job>& job);
  void let_go(std::unique_ptr<Connection>& conn);  // lock not held; a no-op without one
  // The close's bounded wait (the closer thread): see close().
  void watch_close();
  // Calls the callbacks of close() that are still waiting (lock not held).
  void settle();

  const std::uint64_t epoch_ = process_epoch();
  const Libpq& pq_;
  std::string conninfo_;
  ConnInfo info_;
  int min_, max_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::list<Worker> workers_;
  int live_ = 0;        // workers not yet ended
  int waiting_ = 0;     // workers idle on the queue
  // Serving workers without a job: those waiting, and those on their way back to the queue with
  // a connection ready (the job's answer is given before the worker waits again: a caller's next
  // call may come first, and must not start a worker of its own).
  int free_ = 0;
  int connecting_ = 0;  // workers opening their connection
  int opening_left_ = 0;
  bool closing_ = false;
  bool cancelled_all_ = false;
  std::uint64_t ended_jobs_ = 0;
  std::uint64_t withdrawn_ = 0;  // calls taken out of the queue by withdraw()
  int holding_ = 0;  // workers holding an open connection
  // After a refused connection while others serve, the pool does not try to grow before this.
  std::chrono::steady_clock::time_point no_growth_until_{};
  std::exception_ptr cancel_reason_;
  std::vector<std::string> ended_by_cancel_all_;
  std::atomic<std::uint64_t> traffic_{0};
  // The handed-over jobs not told their end yet, by their order of submission. Shared with the
  // jobs' on_done, which may be told after the pool is gone.
  struct HandedOver {
    std::mutex mu;
    std::uint64_t next = 0;
    std::set<std::uint64_t> open;
  };
  std::shared_ptr<HandedOver> handed_ = std::make_shared<HandedOver>();
  Done open_done_;
  std::vector<Done> close_done_;
  std::vector<Done> ended_done_;
  bool closer_started_ = false;
  bool close_gave_up_ = false;  // the close stopped waiting for the workers
  bool closer_stop_ = false;  // the pool is being destroyed
  std::condition_variable closer_cv_;
  OwnedThread closer_;  // joined before the members it uses go away
  // The exit's questions (under mu_): tickets asked and answered, the last answer.
  std::uint64_t asked_ = 0, answered_ = 0;
  bool answer_ = false;
  bool questions_started_ = false;
  std::atomic<bool> questions_end_{false};
  std::condition_variable question_cv_;
  OwnedThread asker_;  // last: joined before the members it uses go away
};

}  // namespace tarvik::logging::pg
