// The line writer: where every masked line goes in the library (say), the call's own through the
// binding's sink, the library's queued for one thread that writes them to one descriptor (through
// DescriptorOut, descriptor_out.cpp). Not in the video runtime's module: its lines come here
// through say_forwarded.
#include "tarvik/core/diag.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "tarvik/core/exit_steps.hpp"
#include "tarvik/core/thread.hpp"

namespace tarvik::diag {
namespace {
using Clock = std::chrono::steady_clock;

std::atomic<Sink> g_sink{nullptr};
std::atomic<Target> g_target{Target::standard};

// The line that tells how many lines were dropped, with its newline.
std::string dropped_text(std::uint64_t n, int fd) {
  return std::to_string(n) + " library lines dropped: " +
         (fd == STDERR_FILENO ? "standard error" : "their output") + " did not take them\n";
}

// The most the writer writes at once: a pipe's atomic size, so that a write of many lines goes
// whole, never cut by another writer's.
constexpr std::size_t kBatchBytes = PIPE_BUF;

// The line writer: one thread, a bounded queue, one descriptor. Never destroyed (a line may come
// from any destructor at the process's end); finish() stops and joins its thread.
struct Writer {
  std::mutex mutex;
  std::condition_variable wake;  // the thread waits for lines
  std::condition_variable idle;  // drain() waits for the queue to empty
  std::deque<std::string> queue;  // each ends with '\n'
  std::size_t bytes = 0;
  std::size_t busy = 0;  // the lines under way (one write)
  // Inside a write of the descriptor (a pipe's write waits for its lock, which another thread's
  // splice() may hold): give_up lets such a thread go rather than join it.
  std::atomic<bool> on_road{false};
  bool finished = false;  // finish() ran: the caller writes its line once, never waiting
  bool drop = false;
  int fd = STDERR_FILENO;
  bool owned = false;         // fd was opened by the writer (a path): closed when replaced
  std::uint64_t generation = 0;  // set_target() calls so far
  std::vector<int> retired;   // owned descriptors replaced while a write was under way
  std::uint64_t dropped_since = 0;  // dropped, not yet told
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::uint64_t taken = 0;
  std::uint64_t settled = 0;
  Clock::time_point progress = Clock::now();  // the descriptor last took bytes (or a batch began)
  std::atomic<bool> stopping{false};
  DescriptorOut out{STDERR_FILENO};  // the thread's own
  OwnedThread thread;      // last

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping.load() || !queue.empty(); });
      if (stopping.load()) break;
      // The lines waiting, in order, up to a pipe's atomic size, behind the count of those
      // dropped before them: one write.
      const std::uint64_t told = dropped_since;
      std::string text = told ? dropped_text(told, fd) : std::string();
      std::size_t n = 0;
      while (!queue.empty() && text.size() + queue.front().size() <= kBatchBytes) {
        text += queue.front();
        bytes -= queue.front().size();
        queue.pop_front();
        ++n;
      }
      busy = n;
      progress = Clock::now();
      const int to = fd;
      const std::uint64_t gen = generation;
      Put done = Put::off;  // lines queued before the target went off are dropped
      if (g_target.load() != Target::off) outside(lock, [&] { done = put(to, gen, text); });
      if (done == Put::written) {
        written += n;
        dropped_since -= told;
      } else {
        dropped += n;
        if (done == Put::failed) dropped_since += n;
      }
      if (queue.empty()) outside(lock, [&] { out.close_own(); });  // a pipe's close takes its lock
      busy = 0;
      for (int old : std::exchange(retired, {})) ::close(old);
      settled += n;
      idle.notify_all();
    }
    busy = 0;
    idle.notify_all();
  }

  // `fn` with `lock` let go of; marked before, so give_up() never joins a thread inside a write.
  template <class Fn>
  void outside(std::unique_lock<std::mutex>& lock, Fn&& fn) {
    on_road.store(true);
    lock.unlock();
    fn();
    lock.lock();
    on_road.store(false);
  }

  enum class Put { written, failed, off };

  // The whole text to `to`, unless it is closed or the writer stops. Before each retry the target
  // is looked at: a new one takes the rest of the text; off drops it.
  Put put(int to, std::uint64_t gen, std::string_view rest) {
    out.retarget(to);
    while (!rest.empty()) {
      const ssize_t r = out.write_some(rest.data(), rest.size());
      if (r < 0) return Put::failed;
      if (r > 0) {
        rest.remove_prefix(static_cast<std::size_t>(r));
        std::lock_guard<std::mutex> lock(mutex);
        progress = Clock::now();
        continue;
      }
      if (stopping.load()) return Put::failed;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (generation != gen) {
          gen = generation;
          if (g_target.load() == Target::off) return Put::off;
          to = fd;
          progress = Clock::now();
        }
      }
      if (out.retarget(to)) continue;
      out.wait_writable(50);
    }
    return Put::written;
  }
};

std::atomic<Writer*> g_writer{nullptr};

// Made at its first use and never destroyed.
Writer& writer() {
  static Writer* made = [] {
    auto* w = new Writer;
    g_writer.store(w);
    return w;
  }();
  return *made;
}

// One attempt that never waits (the dropped count at the end, a line after finish()).
void write_once(int fd, const std::string& text) {
  DescriptorOut once(fd);
  (void)once.write_some(text.data(), text.size());
}

// The child has no writer thread, and the parent's queued lines stay the parent's. No lock is
// taken around the fork: the child makes its lock, conditions and queue anew over the old ones
// (the old queue's memory is let go of, never touched).
void fork_child() noexcept {
  Writer* w = g_writer.load();
  if (!w) return;
  new (&w->mutex) std::mutex();
  new (&w->wake) std::condition_variable();
  new (&w->idle) std::condition_variable();
  new (&w->queue) std::deque<std::string>();
  new (&w->retired) std::vector<int>();
  w->bytes = 0;
  w->busy = 0;
  w->settled = w->taken;
  w->on_road.store(false);
  w->dropped_since = 0;
  w->out.close_own();
}
const int g_fork_handler = pthread_atfork(nullptr, nullptr, &fork_child);

// A line longer than a pipe takes whole is shortened to that, its end telling so: every write of
// the writer goes whole, never cut partway by a reader that is behind.
std::string whole_line(std::string_view text) {
  std::string line;
  if (text.size() + 1 <= kBatchBytes) {
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    return line;
  }
  const std::string tail = " ... [" + std::to_string(text.size()) + " bytes, cut]\n";
  std::size_t keep = kBatchBytes - tail.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // whole characters
  line.reserve(kBatchBytes);
  line.append(text.substr(0, keep)).append(tail);
  return line;
}

void enqueue(std::string_view text) {
  (void)g_fork_handler;
  Writer& w = writer();
  std::string line = whole_line(text);
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.drop || g_target.load() == Target::off) return;
  if (w.finished) {
    const int fd = w.fd;
    lock.unlock();
    write_once(fd, line);
    return;
  }
  if (!w.queue.empty() && (w.queue.size() >= kQueuedLines || w.bytes + line.size() > kQueuedBytes)) {
    ++w.dropped_since;
    ++w.dropped;
    return;
  }
  w.bytes += line.size();
  w.queue.push_back(std::move(line));
  ++w.taken;
  if (!w.thread.running()) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { exit_steps::set(exit_steps::Step::line_writer, &finish); });
    w.stopping.store(false);
    try {
      w.thread.start("tarvik-lines", [&w] { w.run(); });
    } catch (const std::exception&) {  // no thread to be had now: the next line tries again
    }
  }
  w.wake.notify_one();
}

// Stops the thread without waiting for its queue: what is left is dropped and counted, and the
// count written in one attempt. A thread inside a write after 100 ms is let go of, never joined.
void give_up() {
  Writer* w = g_writer.load();
  if (!w) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->finished) return;
    w->finished = true;
    w->stopping.store(true);
    w->wake.notify_all();
  }
  for (int i = 0; i < 100 && w->on_road.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!w->on_road.load()) w->thread.join();
  std::uint64_t lost;
  int fd;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->dropped += w->queue.size();
    w->dropped_since += w->queue.size();
    w->settled += w->queue.size();
    w->queue.clear();
    w->bytes = 0;
    lost = std::exchange(w->dropped_since, 0);
    fd = w->fd;
  }
  if (lost && !w->drop && g_target.load() != Target::off) write_once(fd, dropped_text(lost, fd));
}
}  // namespace

void write_stdio(std::string_view text, bool) { enqueue(text); }

long write_now(int fd, std::string_view text) noexcept {
  DescriptorOut once(fd);
  return static_cast<long>(once.write_some(text.data(), text.size()));
}

void set_target(Target target, int fd, bool owned) {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.owned) {
    if (w.busy) w.retired.push_back(w.fd); else ::close(w.fd);
  }
  w.fd = target == Target::descriptor ? fd : STDERR_FILENO;
  w.owned = target == Target::descriptor && owned;
  ++w.generation;
  g_target.store(target);
}

Target target() noexcept { return g_target.load(); }

void drop_library_lines(bool drop) {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.drop = drop;
}

bool drain(Clock::time_point until, std::chrono::milliseconds stall) {
  Writer* w = g_writer.load();
  if (!w) return true;
  const Clock::time_point since = Clock::now();
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    if ((w->queue.empty() && !w->busy) || w->finished || !w->thread.running()) return true;
    const Clock::time_point now = Clock::now();
    const Clock::time_point moved = std::max(w->progress, since);
    if (now - moved >= stall || now >= until) return false;
    w->idle.wait_until(lock, std::min(until, moved + stall));
  }
}

void finish() {
  drain(Clock::now() + std::chrono::seconds(1), std::chrono::milliseconds(500));
  give_up();
}

void count_dropped() {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.dropped;
  ++w.dropped_since;
}

WriterCounts writer_counts() {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  return WriterCounts{w.written, w.dropped, w.queue.size() + w.busy, w.taken, w.settled};
}

void set_sink(Sink sink) { g_sink.store(sink); }

namespace {
thread_local KeptLines* t_kept = nullptr;
}  // namespace

void say(std::string_view text, bool to_stderr) {
  if (g_target.load() == Target::off) return;
  if (t_kept && !library_voice()) {
    t_kept->add(text, to_stderr);
    return;
  }
  Sink s = g_sink.load();
  if (s) s(text, to_stderr); else enqueue(text);
}

void say_forwarded(std::string_view text, bool to_stderr, bool library) {
  if (!library) return say(text, to_stderr);
  LibraryVoice voice;
  say(text, to_stderr);
}

void KeptLines::add(std::string_view text, bool to_stderr) { lines_.push_back(KeptLine{std::string(text), to_stderr}); }

KeptLines::KeptLines() noexcept : before_(t_kept) { t_kept = this; }
KeptLines::~KeptLines() { t_kept = before_; }
std::vector<KeptLine> KeptLines::take() noexcept { return std::exchange(lines_, {}); }

void say_kept(const std::vector<KeptLine>& lines) {
  for (const KeptLine& l : lines) say(l.text, l.to_stderr);
}

}  // namespace tarvik::diag
