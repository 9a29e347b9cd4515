#include "tarvik/core/diag.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tarvik/core/thread.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::diag {
namespace {
using Clock = std::chrono::steady_clock;

std::atomic<Sink> g_sink{nullptr};
std::mutex g_fd_mutex;  // keeps the lines of write_fd whole

// A pipe whose reader has gone: EPIPE for the write, never the process ended by SIGPIPE (a program
// without Python keeps its default action). The signal is blocked on this thread around the
// write and taken back if the write raised it.
class NoSigpipe {
 public:
  explicit NoSigpipe(bool on) : on_(on) {
    if (!on_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!on_) return;
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  bool on_;
  bool was_pending_ = false;
  sigset_t pipe_{};
  sigset_t old_{};
};

// The calls on a pipe that take its lock (F_GETPIPE_SZ, FIONREAD, an open or a write of it): a
// splice() of another thread holds that lock while it waits for its input, however long that is,
// and the call waits for it, whatever its flags. They run on a thread of their own
// ("tarvik-pipes"); the asker waits at most its limit, and while a call has been under way there
// for kPipeCallStuck every later one is refused at once. The line waits (or is dropped), never
// the program. Never destroyed; finish() joins the thread unless a call holds it.
constexpr auto kPipeCallStuck = std::chrono::milliseconds(50);

struct PipeCalls {
  std::mutex mutex;
  std::condition_variable wake;  // a call was given, or the stop
  std::condition_variable done;  // a call ended
  std::function<void()> call;    // given, not begun
  bool busy = false;             // a call given and not ended
  Clock::time_point since;       // the call under way began
  std::uint64_t given = 0;
  std::uint64_t ended = 0;
  bool stopping = false;
  OwnedThread thread;  // last

  bool run(std::function<void()> fn, Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point until = Clock::now() + limit;
    if (busy && Clock::now() - since >= kPipeCallStuck) return false;
    if (!done.wait_until(lock, until, [&] { return !busy; })) return false;
    if (!thread.running()) {
      stopping = false;
      try {
        thread.start("tarvik-pipes", [this] { loop(); });
      } catch (const std::exception&) {
        return false;
      }
    }
    call = std::move(fn);
    busy = true;
    since = Clock::now();
    const std::uint64_t mine = ++given;
    wake.notify_one();
    return done.wait_until(lock, until, [&] { return ended >= mine; });
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || call; });
      if (!call) return;
      std::function<void()> fn = std::exchange(call, nullptr);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      ++ended;
      busy = false;
      done.notify_all();
    }
  }

  // The thread ends and is joined, unless a call holds it (let go of, never joined).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (busy) return;
      stopping = true;
      wake.notify_all();
    }
    thread.join();
  }
};

// One process-wide `T`, made at its first use and never destroyed (a line may come from any
// destructor at the process's end); `slot` tells the fork handlers whether it was made.
template <class T>
T& made_once(std::atomic<T*>& slot) {
  static T* made = [&slot] {
    auto* m = new T;
    slot.store(m);
    return m;
  }();
  return *made;
}

std::atomic<PipeCalls*> g_pipe_calls{nullptr};

PipeCalls& pipe_calls() { return made_once(g_pipe_calls); }

// A forked child has no such thread, and no call under way.
void pipe_calls_fork_child() noexcept {
  PipeCalls* made = g_pipe_calls.load();
  if (!made) return;
  PipeCalls& p = *made;
  new (&p.mutex) std::mutex();
  new (&p.wake) std::condition_variable();
  new (&p.done) std::condition_variable();
  new (&p.call) std::function<void()>();  // the parent's may be half moved: let go of
  p.busy = false;
  p.stopping = false;
  p.ended = p.given;  // a call of the parent's under way never ends here
}
const int g_pipe_fork_handler = pthread_atfork(nullptr, nullptr, &pipe_calls_fork_child);

// One standard stream's descriptor, written without ever blocking: a pipe or a terminal through a
// description of its own opened non-blocking (/proc/self/fd/N; the program's own description
// stays blocking), a socket with MSG_DONTWAIT, a file as it is, anything else after poll() in
// pieces of at most PIPE_BUF. The descriptor is looked at before each write: the program may
// have put another file there.
class Target {
 public:
  explicit Target(int fd) : fd_(fd) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() { close_own(); }

  // Bytes taken; 0: the stream takes nothing now; -1: it cannot be written (closed, an error).
  ssize_t write_some(const char* p, std::size_t n) {
    if (!refresh()) return -1;
    NoSigpipe quiet(S_ISFIFO(kind_));
    for (;;) {
      ssize_t r;
      if (own_ >= 0) {
        r = ::write(own_, p, n);
      } else if (S_ISSOCK(kind_)) {
        r = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else if (S_ISREG(kind_)) {
        r = ::write(fd_, p, n);
      } else {
        pollfd pf{fd_, POLLOUT, 0};
        const int k = ::poll(&pf, 1, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 || (pf.revents & (POLLERR | POLLNVAL))) return -1;
        if (k == 0) return 0;
        // A device reports room once it has more than a tty's wake-up mark (256 bytes).
        r = ::write(fd_, p, std::min<std::size_t>(n, S_ISCHR(kind_) ? 256 : PIPE_BUF));
      }
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  // Waits at most `ms` for the stream to take bytes.
  void wait_writable(int ms) const {
    pollfd pf{own_ >= 0 ? own_ : fd_, POLLOUT, 0};
    ::poll(&pf, 1, ms);
  }

  // The description of its own is held only while lines are under way: it keeps a pipe open.
  void close_own() noexcept {
    if (own_ >= 0) ::close(own_);
    own_ = -1;
    known_ = false;
  }

 private:
  bool refresh() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      close_own();
      return false;
    }
    if (known_ && st.st_dev == dev_ && st.st_ino == ino_ && (st.st_mode & S_IFMT) == kind_) return true;
    close_own();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    kind_ = st.st_mode & S_IFMT;
    // Only a pipe or a terminal is opened again: opening another device (a serial port) again may
    // change its lines or lock it; those take pieces after poll() on the program's own descriptor.
    if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && terminal_device(st.st_rdev))) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
      own_ = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);  // -1: poll() and pieces
    }
    known_ = true;
    return true;
  }

  // A pseudo-terminal's slave side (136-143) or a virtual console (4, below 64; 64 on are serial ports).
  static bool terminal_device(dev_t rdev) {
    const unsigned maj = major(rdev);
    return (maj >= 136 && maj <= 143) || (maj == 4 && minor(rdev) < 64);
  }

  int fd_;
  int own_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t kind_ = 0;
  bool known_ = false;
};

// One attempt that never waits (give_up's notice, a line after finish()): a pipe's through the
// pipe calls' thread (its lock may be held), the call let go of past a short while.
constexpr auto kOnceLimit = std::chrono::milliseconds(50);

void write_once(int fd, std::string text) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    (void)pipe_calls().run(
        [fd, text = std::move(text)] {
          Target once(fd);
          (void)once.write_some(text.data(), text.size());
        },
        kOnceLimit);
    return;
  }
  Target once(fd);
  (void)once.write_some(text.data(), text.size());
}

// The line that tells how many lines were dropped, with its newline.
std::string dropped_text(std::uint64_t n, bool to_stderr) {
  return std::to_string(n) + " library lines dropped: standard " + (to_stderr ? "error" : "output") +
         " did not take them\n";
}

// The most the line thread writes at once: a pipe's atomic size, so that its write of many lines
// goes whole (never cut by another writer's) wherever a single line did.
constexpr std::size_t kBatchBytes = PIPE_BUF;

struct Entry {
  std::string text;  // ends with '\n'
  bool to_stderr;
};

std::atomic<StreamRoad> g_road{nullptr};

// The line writer: one thread, a bounded queue. Never destroyed (a line may come from any
// destructor at the process's end); finish() stops and joins its thread.
struct Writer {
  std::mutex mutex;
  std::condition_variable wake;  // the thread waits for lines
  std::condition_variable idle;  // drain() waits for the queue to empty
  std::deque<Entry> queue;
  std::size_t bytes = 0;
  std::size_t busy = 0;    // the lines under way (one write)
  // Inside the stream road (maybe in the program's Python code) or a call on the descriptor (a
  // pipe's waits on its lock, held by another thread's splice() for as long as that waits).
  std::atomic<bool> on_road{false};
  bool finished = false;   // finish() ran: the caller writes its line once, never waiting
  bool drop[2] = {false, false};
  std::uint64_t dropped_since[2] = {0, 0};  // dropped past the bound or refused, not yet told
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::uint64_t taken = 0;    // lines ever put in the queue
  std::uint64_t settled = 0;  // of those, lines out of it: written, discarded or dropped
  Clock::time_point progress = Clock::now();  // the stream last took bytes (or a line began)
  std::atomic<bool> stopping{false};
  Target targets[2] = {Target(STDOUT_FILENO), Target(STDERR_FILENO)};  // the thread's own
  OwnedThread thread;  // last

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping.load() || !queue.empty(); });
      if (stopping.load()) break;
      // The lines queued for one stream, in order, taken together up to a pipe's atomic size:
      // one write (and one flush) of them all, never cut by another writer's on a pipe.
      Entry e = std::move(queue.front());
      queue.pop_front();
      bytes -= e.text.size();
      std::size_t n = 1;
      while (!queue.empty() && queue.front().to_stderr == e.to_stderr &&
             e.text.size() + queue.front().text.size() <= kBatchBytes) {
        e.text += queue.front().text;
        bytes -= queue.front().text.size();
        queue.pop_front();
        ++n;
      }
      busy = n;
      progress = Clock::now();
      Through how = Through::descriptor;
      outside(lock, [&] { how = deliver(e.to_stderr, e.text); });
      std::string notice;
      if (how == Through::discarded) {
      } else if (how == Through::written) {
        written += n;
        progress = Clock::now();
        if (const std::uint64_t d = std::exchange(dropped_since[e.to_stderr], 0)) notice = dropped_text(d, e.to_stderr);
      } else {
        dropped += n;
        // The stream refused them (told with its next line), or give_up() cut them short (told there).
        if (how == Through::dropped || stopping.load()) dropped_since[e.to_stderr] += n;
      }
      if (!notice.empty()) outside(lock, [&] { deliver(e.to_stderr, notice); });
      if (queue.empty()) {
        // The descriptions of its own let go of (a pipe's close takes its lock).
        outside(lock, [&] {
          targets[0].close_own();
          targets[1].close_own();
        });
      }
      busy = 0;
      settled += n;
      idle.notify_all();
    }
    // Stopped: a description of its own stays open to the process's end (give_up may have let go
    // of this thread, and a pipe's close may wait on its lock).
    busy = 0;
    idle.notify_all();
  }

  // `fn` with `lock` let go of and the writer busy (no caller's line touches the targets): it
  // may wait inside the program's stream or on its descriptor. Marked before the lock is let go
  // of, so give_up() never joins a thread that went in after its stop.
  template <class Fn>
  void outside(std::unique_lock<std::mutex>& lock, Fn&& fn) {
    on_road.store(true);
    lock.unlock();
    fn();
    lock.lock();
    on_road.store(false);
  }

  // One line through the program's stream (the road), or to the descriptor (descriptor: it did
  // not take the line, closed or the writer stopping).
  Through deliver(bool to_stderr, std::string_view text) {
    if (StreamRoad road = g_road.load()) {
      const Through how = road(text, to_stderr, stopping);
      if (how != Through::descriptor) return how;
    }
    return put(to_stderr, text) ? Through::written : Through::descriptor;
  }

  // The whole text, unless the stream is closed or the writer stops.
  bool put(bool to_stderr, std::string_view rest) {
    Target& t = targets[to_stderr ? 1 : 0];
    while (!rest.empty()) {
      const ssize_t r = t.write_some(rest.data(), rest.size());
      if (r < 0) return false;
      if (r > 0) {
        rest.remove_prefix(static_cast<std::size_t>(r));
        std::lock_guard<std::mutex> lock(mutex);
        progress = Clock::now();
        continue;
      }
      if (stopping.load()) return false;
      t.wait_writable(50);
    }
    return true;
  }
};

std::atomic<Writer*> g_writer{nullptr};

Writer& writer() { return made_once(g_writer); }

// The child has no writer thread, and the parent's queued lines stay the parent's. No lock is
// taken around the fork (a thread holding another fork-guarded lock may be waiting for this one):
// the child makes its lock, conditions and queue anew over the old ones, which another thread may
// have held or been changing (the old queue's memory is let go of, never touched).
void fork_child() noexcept {
  new (&g_fd_mutex) std::mutex();  // a thread of the parent may have been inside write_fd
  Writer* w = g_writer.load();
  if (!w) return;
  new (&w->mutex) std::mutex();
  new (&w->wake) std::condition_variable();
  new (&w->idle) std::condition_variable();
  new (&w->queue) std::deque<Entry>();
  w->bytes = 0;
  w->busy = 0;
  w->settled = w->taken;  // the parent's lines stay the parent's
  w->on_road.store(false);
  w->dropped_since[0] = w->dropped_since[1] = 0;
  w->targets[0].close_own();
  w->targets[1].close_own();
}
const int g_fork_handler = pthread_atfork(nullptr, nullptr, &fork_child);

void finish_at_exit() { finish(); }

void enqueue(std::string_view text, bool to_stderr) {
  (void)g_fork_handler;
  Writer& w = writer();
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::unique_lock<std::mutex> lock(w.mutex);
  const int s = to_stderr ? 1 : 0;
  if (w.drop[s]) return;
  if (w.finished) {
    lock.unlock();
    write_once(to_stderr ? STDERR_FILENO : STDOUT_FILENO, std::move(line));
    return;
  }
  if (!w.queue.empty() && (w.queue.size() >= kQueuedLines || w.bytes + line.size() > kQueuedBytes)) {
    ++w.dropped_since[s];
    ++w.dropped;
    return;
  }
  if (w.queue.empty() && !w.busy && !g_road.load()) {
    // Nothing before it and no stream road: the line goes out at once where the descriptor takes
    // it (in order with the caller's other output), and only what it does not take is queued. The
    // writer thread is idle and its descriptors are free while the lock is held.
    Target& t = w.targets[s];
    std::string_view rest = line;
    ssize_t r = 1;
    while (!rest.empty() && (r = t.write_some(rest.data(), rest.size())) > 0) rest.remove_prefix(static_cast<std::size_t>(r));
    if (rest.empty() || r < 0) {
      t.close_own();
      if (rest.empty()) ++w.written; else ++w.dropped;
      return;
    }
    line.erase(0, line.size() - rest.size());
  }
  w.bytes += line.size();
  w.queue.push_back(Entry{std::move(line), to_stderr});
  ++w.taken;
  if (!w.thread.running()) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(&finish_at_exit); });
    w.stopping.store(false);
    try {
      w.thread.start("tarvik-lines", [&w] { w.run(); });
    } catch (const std::exception&) {  // no thread to be had now: the next line tries again
    }
  }
  w.wake.notify_one();
}
}  // namespace

// Straight to the descriptor, without stdio's stream lock (which a forked child may also have
// inherited taken).
void write_fd(int fd, std::string_view text) {
  (void)g_fork_handler;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stdio(std::string_view text, bool to_stderr) { enqueue(text, to_stderr); }

void set_stream_road(StreamRoad road) { g_road.store(road); }

void drop_stream(bool to_stderr, bool drop) {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.drop[to_stderr ? 1 : 0] = drop;
}

Drain drain(Clock::time_point slice_end, std::chrono::milliseconds stall, Clock::time_point since) {
  Writer* w = g_writer.load();
  if (!w) return Drain::done;
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    if ((w->queue.empty() && !w->busy) || w->finished || !w->thread.running()) return Drain::done;
    const Clock::time_point now = Clock::now();
    const Clock::time_point moved = std::max(w->progress, since);
    if (now - moved >= stall) return Drain::stalled;
    if (now >= slice_end) return Drain::pending;
    w->idle.wait_until(lock, std::min(slice_end, moved + stall));
  }
}

void drain_before_exit() {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(1);
  Drain d;
  while ((d = drain(until, std::chrono::milliseconds(500), start)) == Drain::pending) {
  }
  if (d != Drain::done) give_up();
}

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
  // A road that waits for room sees the stop at once; one inside the program's stream (a write
  // that blocks, a thread that the interpreter's end parked) is let go of, never joined.
  for (int i = 0; i < 100 && w->on_road.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!w->on_road.load()) w->thread.join();
  std::uint64_t lost[2];
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    for (const Entry& e : w->queue) {
      ++w->dropped;
      ++w->dropped_since[e.to_stderr ? 1 : 0];
    }
    w->settled += w->queue.size();
    w->queue.clear();
    w->bytes = 0;
    lost[0] = std::exchange(w->dropped_since[0], 0);
    lost[1] = std::exchange(w->dropped_since[1], 0);
  }
  for (int s = 0; s < 2; ++s) {
    if (lost[s] == 0 || w->drop[s]) continue;
    write_once(s ? STDERR_FILENO : STDOUT_FILENO, dropped_text(lost[s], s == 1));
  }
}

void finish() {
  Writer* w = g_writer.load();
  if (!w) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->finished) return;
  }
  // A last short while for the lines still queued (the interpreter's end has had its own). The
  // stream counts as stalled only from now: lines held for the interpreter's end may have waited
  // long while its last flush waited on the reader.
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(500);
  while (drain(until, std::chrono::milliseconds(200), start) == Drain::pending) {
  }
  give_up();
  pipe_calls().stop();
}

std::optional<PipeFill> pipe_fill(int fd, std::chrono::milliseconds limit) {
  (void)g_pipe_fork_handler;
  auto out = std::make_shared<std::optional<PipeFill>>();  // the call's, should it end late
  const bool ended = pipe_calls().run(
      [fd, out] {
        const int size = ::fcntl(fd, F_GETPIPE_SZ);
        int queued = 0;
        if (size > 0 && ::ioctl(fd, FIONREAD, &queued) == 0) *out = PipeFill{size, queued};
      },
      limit);
  return ended ? *out : std::nullopt;
}

void count_dropped(bool to_stderr) {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.dropped;
  ++w.dropped_since[to_stderr ? 1 : 0];
}

WriterCounts writer_counts() {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  return WriterCounts{w.written, w.dropped, w.queue.size() + w.busy, w.taken, w.settled};
}

void set_sink(Sink sink) { g_sink.store(sink); }

namespace {
// A line already masked.
void emit_masked(std::string_view text, bool to_stderr) {
  Sink s = g_sink.load();
  if (s) s(text, to_stderr); else write_stdio(text, to_stderr);
}

// Every line with the secrets it holds masked, as the journals write them.
void emit(std::string_view text, bool to_stderr) {
  std::optional<std::string> masked = secrets::masked_secrets(text);
  emit_masked(masked ? std::string_view(*masked) : text, to_stderr);
}
}  // namespace

namespace {
thread_local int t_library_voice = 0;
}  // namespace

LibraryVoice::LibraryVoice() noexcept { ++t_library_voice; }
LibraryVoice::~LibraryVoice() { --t_library_voice; }
bool library_voice() noexcept { return t_library_voice > 0; }

void library_line(std::string_view text) {
  LibraryVoice voice;
  emit(text, false);
}

void library_error_line(std::string_view text) {
  LibraryVoice voice;
  emit(text, true);
}

void line(std::string_view text) { emit(text, false); }

void error_line(std::string_view text) { emit(text, true); }

void masked_line(std::string_view text) { emit_masked(text, false); }

}  // namespace tarvik::diag
