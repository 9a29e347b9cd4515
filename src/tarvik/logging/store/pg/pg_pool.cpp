#include "tarvik/logging/store/pg/pg_pool.hpp"

#include <algorithm>
#include <optional>

namespace tarvik::logging::pg {

namespace {

constexpr auto kGrowthPause = std::chrono::seconds(1);
// A worker started for a call that was then withdrawn stops connecting after this long.
constexpr auto kSlowConnect = std::chrono::milliseconds(200);
// A close waits while the server works (bytes moved, jobs ended); after this long without either
// it returns, and what is left goes on in the background (the pool keeps itself until then).
// Long enough for a statement that takes over a second between two others to count as work.
constexpr auto kCloseStall = std::chrono::milliseconds(2000);
constexpr auto kCloseSlice = std::chrono::milliseconds(20);

std::exception_ptr closed_error() {
  return std::make_exception_ptr(
      sql::DatabaseError(sql::DatabaseError::Category::Interface, "the connection pool is closed"));
}

void end_job(Job& job) noexcept {
  try {
    if (job.on_done) job.on_done(job);
  } catch (...) {
    // The job's owner handles its own failures; the worker goes on.
  }
}

}  // namespace

Pool::Pool(std::string conninfo, int min_connections, int max_connections)
    : pq_(Libpq::get()),
      conninfo_(std::move(conninfo)),
      info_(check_conninfo(pq_, conninfo_)),
      min_(min_connections),
      max_(max_connections) {
  if (max_ < 1) throw sql::DatabaseError(sql::DatabaseError::Category::Interface, "max_connections must be at least 1");
  if (min_ < 0 || min_ > max_)
    throw sql::DatabaseError(sql::DatabaseError::Category::Interface,
                             "min_connections must be between 0 and max_connections");
}

Pool::~Pool() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    closer_stop_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  closer_cv_.notify_all();
  for (auto& job : left) {
    job->error = closed_error();
    end_job(*job);
  }
  for (Worker& w : workers_) w.thread.join();
  closer_.join();
  end_questions();
}

bool Pool::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

int Pool::connections() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::unique_ptr<Connection> Pool::connect(const StopCheck& stop) {
  return std::make_unique<Connection>(pq_, conninfo_, info_, stop, &traffic_);
}

void Pool::open(Done done) {
  {
    std::unique_lock lock(mu_);
    if (min_ > 0 && !closing_) {
      open_done_ = std::move(done);
      opening_left_ = min_;
      for (int i = 0; i < min_; ++i) start_worker(true);
      return;
    }
  }
  done(closing() ? closed_error() : nullptr);
}

void Pool::finish_open(std::exception_ptr error) {
  Done done;
  {
    std::lock_guard lock(mu_);
    done.swap(open_done_);
  }
  if (!done) return;
  if (error) close(nullptr);
  try {
    done(error);
  } catch (...) {
  }
}

namespace {
// The pool whose worker runs on this thread and is answering its job (counted free meanwhile):
// a call that answer makes (user code run by it) cannot be served by that same worker.
thread_local const Pool* answering_pool = nullptr;
}  // namespace

void Pool::submit(std::shared_ptr<Job> job) {
  if (inherited())
    throw sql::DatabaseError(sql::DatabaseError::Category::Interface,
                             "the connection pool belongs to the process this one was forked from");
  {
    std::lock_guard lock(mu_);
    if (closing_) std::rethrow_exception(closed_error());
    if (job->handed_over) {
      // Counted until its end has been told (`inner` may let go of what holds this function).
      std::uint64_t seq;
      {
        std::lock_guard h(handed_->mu);
        seq = handed_->next++;
        handed_->open.insert(seq);
      }
      job->handed_over_seq = seq;
      job->on_done = [inner = std::move(job->on_done), handed = handed_, seq](Job& j) {
        struct Told {
          std::shared_ptr<HandedOver> h;
          std::uint64_t seq;
          ~Told() {
            std::lock_guard lock(h->mu);
            h->open.erase(seq);
          }
        } told{handed, seq};
        if (inner) inner(j);
      };
    }
    queue_.push_back(std::move(job));
    const int free = free_ - (answering_pool == this ? 1 : 0);
    if (static_cast<int>(queue_.size()) > free + connecting_ && live_ < max_ &&
        std::chrono::steady_clock::now() >= no_growth_until_)
      start_worker(false);
  }
  cv_.notify_one();
}

void Pool::close(Done done, bool watch) {
  if (inherited()) {  // the parent's: nothing of it ends here
    if (done) done(nullptr);
    return;
  }
  bool none_left = false;
  Done at_once;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    none_left = live_ == 0;
    if (!none_left) {
      if (done && !close_gave_up_) close_done_.push_back(std::move(done));
      else if (done) at_once = std::move(done);  // an earlier close stopped waiting already
      if (watch && !closer_started_) {
        closer_started_ = true;
        closer_.start("pg-close", [this] { watch_close(); });
      }
    }
  }
  cv_.notify_all();
  if (at_once) at_once(nullptr);
  if (none_left) {
    // No worker is left to run what is queued.
    std::deque<std::shared_ptr<Job>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queue_);
    }
    for (auto& job : left) {
      job->error = closed_error();
      end_job(*job);
    }
    settle();
    if (done) done(nullptr);
  }
}

void Pool::when_ended(Done done) {
  {
    std::lock_guard lock(mu_);
    if (live_ > 0) {
      ended_done_.push_back(std::move(done));
      return;
    }
  }
  if (done) done(nullptr);
}

void Pool::settle() {
  std::vector<Done> done;
  {
    std::lock_guard lock(mu_);
    done.swap(close_done_);
  }
  for (Done& d : done) {
    try {
      if (d) d(nullptr);
    } catch (...) {
    }
  }
}

void Pool::watch_close() {
  using clock = std::chrono::steady_clock;
  auto progress = [this] { return ended_jobs_ + traffic_.load(std::memory_order_relaxed); };
  {
    std::unique_lock lock(mu_);
    std::uint64_t seen = progress();
    auto since = clock::now();
    while (live_ > 0 && !closer_stop_) {
      closer_cv_.wait_for(lock, kCloseSlice);
      auto now = clock::now();
      if (std::uint64_t p = progress(); p != seen) {
        seen = p;
        since = now;
      } else if (now - since >= kCloseStall) {
        // Nothing moved for a while (a lock held elsewhere, a slow statement, a server that
        // answers nothing): the close returns, and nothing handed over is cancelled. The workers
        // finish the queued and running jobs once the server goes on, or end with their
        // connection; the pool stays until they have.
        close_gave_up_ = true;
        break;
      }
    }
  }
  settle();
}

void Pool::withdraw(const Job& job) {
  std::shared_ptr<Job> taken;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& j) { return j.get() == &job; });
    if (it == queue_.end()) return;
    taken = std::move(*it);
    queue_.erase(it);
    ++withdrawn_;
  }
  taken->error = std::make_exception_ptr(sql::Interrupted());
  end_job(*taken);
}

std::int64_t Pool::handed_over_unfinished() const {
  std::lock_guard lock(handed_->mu);
  return static_cast<std::int64_t>(handed_->open.size());
}

std::uint64_t Pool::handed_over_mark() const {
  std::lock_guard lock(handed_->mu);
  return handed_->next;
}

bool Pool::handed_over_done_before(std::uint64_t mark) const {
  std::lock_guard lock(handed_->mu);
  return handed_->open.empty() || *handed_->open.begin() >= mark;
}

std::size_t Pool::drop_handed_over_since(std::uint64_t mark, std::exception_ptr why) {
  std::vector<std::shared_ptr<Job>> taken;
  {
    std::lock_guard lock(mu_);
    auto late = [mark](const std::shared_ptr<Job>& j) { return j->handed_over && j->handed_over_seq >= mark; };
    for (auto& j : queue_)
      if (late(j)) taken.push_back(j);
    std::erase_if(queue_, late);
  }
  for (auto& j : taken) {
    j->dropped.store(true);
    j->error = why;
    end_job(*j);
  }
  return taken.size();
}

std::uint64_t Pool::progress() const {
  std::lock_guard lock(mu_);
  return ended_jobs_ + traffic_.load(std::memory_order_relaxed);
}

bool Pool::ended() const {
  std::lock_guard lock(mu_);
  return live_ == 0;
}

void Pool::cancel_all(std::exception_ptr why) {
  std::lock_guard lock(mu_);
  cancelled_all_ = true;
  cancel_reason_ = std::move(why);
  for (auto& job : queue_) job->cancel();
  for (Worker& w : workers_)
    if (w.job) w.job->cancel();
}

std::vector<std::pair<ServerAddress, std::string>> Pool::running_backends() const {
  // A job whose server's address is not known is left out: reaching it may need a name lookup,
  // which nothing bounds.
  std::vector<std::pair<ServerAddress, std::string>> on_server;
  for (const Worker& w : workers_)
    if (w.job && !w.job->server.empty())
      if (int pid = w.job->backend.load(); pid > 0) {
        auto it = std::find_if(on_server.begin(), on_server.end(),
                               [&](const auto& s) { return s.first == w.job->server; });
        if (it == on_server.end()) it = on_server.insert(on_server.end(), {w.job->server, ""});
        if (!it->second.empty()) it->second += ',';
        it->second += std::to_string(pid);
      }
  return on_server;
}

void Pool::prepare_question() {
  std::lock_guard lock(mu_);
  if (questions_started_ || questions_end_.load()) return;
  questions_started_ = true;
  asker_.start("pg-ask", [this] { answer_questions(); });
}

std::uint64_t Pool::ask_server() {
  prepare_question();
  std::lock_guard lock(mu_);
  question_cv_.notify_all();
  return ++asked_;
}

std::optional<bool> Pool::server_answer(std::uint64_t ticket) const {
  std::lock_guard lock(mu_);
  if (answered_ >= ticket) return answer_;
  return std::nullopt;
}

void Pool::end_questions() {
  {
    std::lock_guard lock(mu_);
    questions_end_.store(true);
  }
  question_cv_.notify_all();
  asker_.join();
}

void Pool::answer_questions() {
  struct Asking {
    ServerAddress server;
    std::unique_ptr<Connection> conn;
  };
  std::vector<Asking> open;
  const StopCheck stop = [this] { return questions_end_.load(); };
  // At work: a backend running a statement on the CPU, reading or writing its files, or waiting a
  // moment for an internal lock (LWLock: held for short steps only, a loaded server's WAL or
  // buffers). Waiting for anything else (a lock another session holds, the client, a standby, a
  // sleep, ...) is not progress; neither is a row we may not see (another role's: state and wait
  // columns are NULL).
  auto working = [&](Connection& conn, const std::string& pids) {
    return conn
               .read("SELECT pid FROM pg_stat_activity WHERE pid IN (" + pids +
                         ") AND state = 'active' AND (wait_event_type IS NULL OR wait_event_type IN ('IO', 'LWLock'))",
                     {}, stop)
               .size() > 0;
  };
  std::uint64_t done = 0;
  for (bool first = true;; first = false) {
    std::uint64_t ticket;
    std::vector<std::pair<ServerAddress, std::string>> on_server;
    {
      std::unique_lock lock(mu_);
      // The first pass opens the connections for the jobs running now, asked or not.
      if (!first) question_cv_.wait(lock, [&] { return questions_end_.load() || asked_ > done; });
      if (questions_end_.load()) return;
      ticket = asked_;
      on_server = running_backends();
    }
    bool at_work = false;
    for (const auto& entry : on_server) {
      const auto& server = entry.first;
      const auto& pids = entry.second;
      auto it = std::find_if(open.begin(), open.end(), [&](const Asking& a) { return a.server == server; });
      try {
        if (it == open.end()) {
          auto conn = std::make_unique<Connection>(pq_, conninfo_, info_, stop, nullptr, &server);
          conn->leave_at_once();  // a stopped question is let go without waiting for the server
          it = open.insert(open.end(), {server, std::move(conn)});
        }
        if (ticket > done && !at_work) at_work = working(*it->conn, pids);
      } catch (const std::exception&) {
        if (it != open.end()) open.erase(it);  // opened again for the next question
        if (questions_end_.load()) return;
      }
    }
    if (ticket > done) {
      std::lock_guard lock(mu_);
      answered_ = done = ticket;
      answer_ = at_work;
    }
  }
}

std::vector<std::string> Pool::ended_by_cancel_all() const {
  std::lock_guard lock(mu_);
  return ended_by_cancel_all_;
}

std::vector<std::string> Pool::abandon() {
  std::lock_guard lock(mu_);
  std::vector<std::string> left;
  for (Worker& w : workers_)
    if (w.job) left.push_back(w.job->name);
  for (auto& job : queue_) left.push_back(job->name);
  return left;
}

void Pool::join() {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : ended) w.thread.join();
}

void Pool::start_worker(bool opening) {
  // Workers whose body has returned are joined here first (at once: they wait for nothing), so
  // a long-lived pool keeps no dead threads.
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->ended && !it->thread.running()) {
      it->thread.join();
      workers_.erase(it);
    }
    it = next;
  }
  ++live_;
  ++connecting_;
  Worker& w = workers_.emplace_back();
  w.thread.start("pg-pool", [this, self = &w, opening, withdrawn = withdrawn_] { work(self, opening, withdrawn); });
}

void Pool::work(Worker* self, bool opening, std::uint64_t withdrawn_before) {
  std::unique_ptr<Connection> conn;
  std::exception_ptr connect_error;
  // Opening stops at a close. A worker started for queued jobs connects while jobs wait (a
  // close still runs them), and stops once none does while closing, or once a call was withdrawn
  // (stopped by its caller) and the handshake has taken kSlowConnect: a slow handshake is made
  // whole (the pool grows) rather than cut off because other workers served a burst before it.
  const auto started = std::chrono::steady_clock::now();
  auto give_up = [this, opening, started, withdrawn_before] {
    std::lock_guard lock(mu_);
    if (cancelled_all_) return true;
    if (opening) return closing_;
    if (!queue_.empty()) return false;
    return closing_ ||
           (withdrawn_ != withdrawn_before && std::chrono::steady_clock::now() - started >= kSlowConnect);
  };
  for (;;) {
    try {
      conn = connect(give_up);
    } catch (const sql::Interrupted&) {
      if (opening) {
        connect_error = std::current_exception();
      } else {
        std::lock_guard lock(mu_);
        if (!cancelled_all_ && !queue_.empty()) continue;  // a job came meanwhile
        // Cut: no growth for a while, as after a refusal (a burst of stopped calls on a slow
        // server must not start a handshake each).
        no_growth_until_ = std::chrono::steady_clock::now() + kGrowthPause;
      }
    } catch (...) {
      connect_error = std::current_exception();
    }
    break;
  }
  std::deque<std::shared_ptr<Job>> failed_jobs;
  bool open_complete = false;
  {
    std::lock_guard lock(mu_);
    --connecting_;
    if (opening) open_complete = --opening_left_ == 0 && !connect_error;
    if (conn) {
      ++holding_;
      ++free_;  // before the open's answer: the caller's first call finds this worker
    } else if (!opening && connect_error && holding_ == 0 && connecting_ == 0) {
      // Nobody can run the waiting jobs: they fail with the server's refusal. While another
      // worker holds a connection (a connection limit reached) the jobs wait for it instead.
      failed_jobs.swap(queue_);
    } else if (!opening && connect_error) {
      no_growth_until_ = std::chrono::steady_clock::now() + kGrowthPause;
    }
  }
  if (connect_error) {
    for (auto& job : failed_jobs) {
      job->error = connect_error;
      end_job(*job);
    }
    if (opening) finish_open(connect_error);
  } else if (open_complete) {
    finish_open(nullptr);
  }

  // A worker that connected serves until the close (its connection opened again as needed).
  const bool serving = conn != nullptr;
  while (serving) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      --waiting_;
      --free_;
      if (queue_.empty()) break;  // closing, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
      self->job = job;
    }
    bool ran = run_job(conn, job);
    // A worker whose connection serves on is free again before the caller is answered.
    const bool back_at_once = ran && conn && conn->usable();
    {
      std::lock_guard lock(mu_);
      self->job.reset();
      if (ran) ++ended_jobs_;
      if (back_at_once) ++free_;
    }
    if (!ran) {
      cv_.notify_one();  // the job is back in the queue for the live connections
      break;
    }
    {
      struct Answering {
        const Pool* before;
        explicit Answering(const Pool* pool, bool on) : before(answering_pool) {
          if (on) answering_pool = pool;
        }
        ~Answering() { answering_pool = before; }
      } answering(this, back_at_once);
      end_job(*job);
    }
    if (back_at_once) continue;
    // Opened again for the next job. Only now, the caller told: a connection a stop dropped is
    // let go only after its statement was cancelled on the server and its backend has left
    // (bounded), so the pool never holds more of the server's connections than its size.
    if (conn && !conn->usable()) let_go(conn);
    std::lock_guard lock(mu_);
    ++free_;
  }
  let_go(conn);

  std::vector<Done> ended;
  std::deque<std::shared_ptr<Job>> left;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    self->ended = true;
    if (--live_ == 0) {
      last = true;
      ended.swap(ended_done_);
      if (closing_) left.swap(queue_);  // no worker is left to run them
    }
  }
  if (last) closer_cv_.notify_all();
  for (auto& job : left) {
    job->error = closed_error();
    end_job(*job);
  }
  if (last && closing()) settle();
  // May destroy the pool (it kept itself until now): nothing of it is used after this.
  for (Done& d : ended) {
    try {
      if (d) d(nullptr);
    } catch (...) {
    }
  }
}

void Pool::let_go(std::unique_ptr<Connection>& conn) {
  if (!conn) return;
  {
    std::lock_guard lock(mu_);
    --holding_;
  }
  conn.reset();
}

bool Pool::run_job(std::unique_ptr<Connection>& conn, const std::shared_ptr<Job>& job) {
  StopCheck stop = [&job] { return job->cancelled(); };
  try {
    if (job->cancelled()) throw sql::Interrupted();
    for (int attempt = 0;; ++attempt) {
      if (!conn || !conn->usable()) {
        let_go(conn);
        try {
          conn = connect(stop);
        } catch (const sql::DatabaseError&) {
          // Refused (a connection limit another client reached meanwhile): while another
          // connection is alive the job waits for it, and the pool grows again later.
          std::lock_guard lock(mu_);
          if (holding_ == 0 || job->cancelled() || cancelled_all_) throw;
          queue_.push_front(job);
          no_growth_until_ = std::chrono::steady_clock::now() + kGrowthPause;
          return false;
        }
        std::lock_guard lock(mu_);
        ++holding_;
      }
      try {
        {
          std::lock_guard lock(mu_);
          job->server = conn->address();
        }
        job->backend.store(conn->backend_pid());
        job->run(*conn, stop);
        return true;
      } catch (const NotSent&) {
        // The server had ended the connection before the job sent anything (a restart, an
        // administrator): nothing of it reached the server, so it runs once more on a new one.
        let_go(conn);
        if (attempt > 0) throw;
      }
    }
  } catch (const sql::Interrupted&) {
    std::lock_guard lock(mu_);
    job->error = cancel_reason_ ? cancel_reason_ : std::current_exception();
    if (cancel_reason_) ended_by_cancel_all_.push_back(job->name);
  } catch (...) {
    job->error = std::current_exception();
  }
  return true;
}

}  // namespace tarvik::logging::pg
