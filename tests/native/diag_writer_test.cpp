// The line writer: lines of the library's threads never wait on standard error/output. Standard
// error is a pipe of the test's for each case (gtest writes to standard output).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/thread.hpp"

namespace {

using namespace std::chrono_literals;

// Standard error as a pipe for the length of a case.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    restore();
    if (read_ >= 0) ::close(read_);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Fills the pipe: its reader is behind.
  void fill() {
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '.');
    while (::write(STDERR_FILENO, block.data(), block.size()) > 0) {
    }
    ::fcntl(STDERR_FILENO, F_SETFL, flags);
    filled_ = true;
  }
  // What the pipe holds until `want` has come (or 5 s), the filling taken away.
  std::string read_until(const std::string& want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf{read_, POLLIN, 0};
      if (::poll(&pf, 1, 20) != 1) continue;
      char buf[65536];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (filled_) got.erase(0, got.find_first_not_of('.'));
    return got;
  }
  void close_reader() {
    ::close(read_);
    read_ = -1;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  bool filled_ = false;
};

void wait_until_idle() {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (tarvik::diag::writer_counts().queued > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
}

// Lines queued for the writer's thread that it has not yet done with.
std::uint64_t unsettled() {
  const auto c = tarvik::diag::writer_counts();
  return c.taken - c.settled;
}

TEST(LineWriter, ALineOnAStreamWithRoomIsWrittenBeforeTheCallReturns) {
  StderrPipe err;
  tarvik::diag::write_stdio("at once", true);
  EXPECT_EQ(tarvik::diag::writer_counts().queued, 0u);
  EXPECT_EQ(err.read_until("at once\n"), "at once\n");
}

TEST(LineWriter, AFullStreamQueuesDropsPastTheBoundAndTellsOnceItMoves) {
  StderrPipe err;
  err.fill();
  const std::size_t total = tarvik::diag::kQueuedLines + 500;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < total; ++i) tarvik::diag::write_stdio("line " + std::to_string(i), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // never waited on the stream
  const auto counts = tarvik::diag::writer_counts();
  // The bound's lines, and those of the one write in hand (up to a pipe's atomic size).
  EXPECT_LE(counts.queued, tarvik::diag::kQueuedLines + PIPE_BUF / std::string("line 0\n").size());
  std::string got = err.read_until("dropped");
  wait_until_idle();
  got += err.read_until("line " + std::to_string(tarvik::diag::kQueuedLines) + "\n");
  // In order, whole; one notice counting the rest. Which lines are dropped depends on when the
  // stream took what room its last page had left: the first ones are kept, the rest in order.
  std::size_t written = 0;
  std::size_t dropped = 0;
  std::size_t pos = 0;
  long last = -1;
  while (pos < got.size()) {
    const std::size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = got.substr(pos, nl - pos);
    if (line.find("library lines dropped") != std::string::npos) {
      EXPECT_EQ(dropped, 0u);
      dropped = std::stoul(line);
      EXPECT_EQ(line, std::to_string(dropped) + " library lines dropped: standard error did not take them");
    } else {
      ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
      const long n = std::stol(line.substr(5));
      if (written < tarvik::diag::kQueuedLines) {
        EXPECT_EQ(n, static_cast<long>(written));
      }
      EXPECT_GT(n, last) << line;
      last = n;
      ++written;
    }
    pos = nl + 1;
  }
  EXPECT_EQ(written + dropped, total);
  EXPECT_GE(written, tarvik::diag::kQueuedLines);
}

TEST(LineWriter, AStreamWhoseReaderWentAwayDropsTheLinesWithoutEndingTheProcess) {
  StderrPipe err;
  err.close_reader();
  for (int i = 0; i < 10; ++i) tarvik::diag::write_stdio("nobody reads this", true);
  wait_until_idle();
  SUCCEED();  // SIGPIPE's default action would have ended the process
}

TEST(LineWriter, QueuedLinesFollowTheDescriptorToItsNewFile) {
  StderrPipe err;
  err.fill();
  tarvik::diag::write_stdio("waits", true);
  EXPECT_EQ(tarvik::diag::writer_counts().queued, 1u);
  StderrPipe next;  // descriptor 2 now names another pipe, which has room
  tarvik::diag::write_stdio("then", true);
  wait_until_idle();
  EXPECT_EQ(next.read_until("then\n"), "waits\nthen\n");
}

TEST(LineWriter, StreamsDroppedAtStartTakeNothing) {
  StderrPipe err;
  tarvik::diag::drop_stream(true, true);
  tarvik::diag::write_stdio("dropped", true);
  tarvik::diag::drop_stream(true, false);
  tarvik::diag::write_stdio("kept", true);
  EXPECT_EQ(err.read_until("kept\n"), "kept\n");
}

TEST(LineWriter, DrainSaysStalledWhenTheStreamTakesNothing) {
  StderrPipe err;
  err.fill();
  tarvik::diag::write_stdio("stuck", true);
  const auto start = std::chrono::steady_clock::now();
  tarvik::diag::Drain d;
  while ((d = tarvik::diag::drain(std::chrono::steady_clock::now() + 20ms, 200ms)) == tarvik::diag::Drain::pending) {
  }
  EXPECT_EQ(d, tarvik::diag::Drain::stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  err.read_until("stuck\n");
  wait_until_idle();
  EXPECT_EQ(tarvik::diag::drain(std::chrono::steady_clock::now() + 1s, 200ms), tarvik::diag::Drain::done);
}

// A stream road of the binding's kind, recorded: what it was given, on which thread.
struct Road {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::vector<std::pair<std::thread::id, std::string>> seen;
  static inline bool block = false;  // the road waits until this is false again

  static tarvik::diag::Through take(std::string_view line, bool, const std::atomic<bool>&) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.emplace_back(std::this_thread::get_id(), std::string(line));
    changed.notify_all();
    changed.wait(lock, [] { return !block; });
    if (line.rfind("refused", 0) == 0) return tarvik::diag::Through::dropped;
    if (line.rfind("none", 0) == 0) return tarvik::diag::Through::discarded;
    if (line.rfind("to the descriptor", 0) == 0) return tarvik::diag::Through::descriptor;
    return tarvik::diag::Through::written;
  }
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& [id, line] : seen) out.push_back(line);
    return out;
  }
};

TEST(LineWriter, ARoadTakesEveryLineOnTheWritersThreadAndTellsWhatItRefused) {
  StderrPipe err;
  tarvik::diag::set_stream_road(&Road::take);
  const auto before = tarvik::diag::writer_counts();
  // One at a time: lines queued together go to the road in one text (one write).
  for (const char* line : {"first", "refused 1", "refused 2", "none", "second", "to the descriptor"}) {
    tarvik::diag::write_stdio(line, true);
    wait_until_idle();
  }
  EXPECT_EQ(err.read_until("to the descriptor\n"), "to the descriptor\n");
  tarvik::diag::set_stream_road(nullptr);
  EXPECT_EQ(Road::lines(), (std::vector<std::string>{"first\n", "refused 1\n", "refused 2\n", "none\n", "second\n",
                                                     "2 library lines dropped: standard error did not take them\n",
                                                     "to the descriptor\n"}));
  for (const auto& [id, line] : Road::seen) EXPECT_NE(id, std::this_thread::get_id()) << line;
  const auto after = tarvik::diag::writer_counts();
  EXPECT_EQ(after.written - before.written, 3u);
  EXPECT_EQ(after.dropped - before.dropped, 2u);
  // Every line the road was given is done with, whatever became of it.
  EXPECT_EQ(after.taken - before.taken, 6u);
  EXPECT_EQ(after.settled, after.taken);
}

// The lines queued while the road is busy go to it together, in order, in one text.
TEST(LineWriter, LinesQueuedTogetherGoToTheRoadInOneWrite) {
  StderrPipe err;
  tarvik::diag::set_stream_road(&Road::take);
  {
    std::lock_guard<std::mutex> lock(Road::mutex);
    Road::seen.clear();
    Road::block = true;
  }
  tarvik::diag::write_stdio("alone", true);
  {
    std::unique_lock<std::mutex> lock(Road::mutex);
    ASSERT_TRUE(Road::changed.wait_for(lock, 5s, [] { return !Road::seen.empty(); }));
  }
  for (const char* line : {"a", "b", "c"}) tarvik::diag::write_stdio(line, true);
  {
    std::lock_guard<std::mutex> lock(Road::mutex);
    Road::block = false;
  }
  Road::changed.notify_all();
  wait_until_idle();
  tarvik::diag::set_stream_road(nullptr);
  EXPECT_EQ(Road::lines(), (std::vector<std::string>{"alone\n", "a\nb\nc\n"}));
}

// give_up() ends the writer for the rest of the process, as finish() does.
TEST(LineWriter, GiveUpLetsGoOfAThreadHeldInTheRoad) {
  StderrPipe err;
  wait_until_idle();
  const std::uint64_t before = unsettled();
  {
    std::lock_guard<std::mutex> lock(Road::mutex);
    Road::seen.clear();
    Road::block = true;
  }
  tarvik::diag::set_stream_road(&Road::take);
  tarvik::diag::write_stdio("held in the road", true);
  {
    std::unique_lock<std::mutex> lock(Road::mutex);
    ASSERT_TRUE(Road::changed.wait_for(lock, 5s, [] { return !Road::seen.empty(); }));
  }
  tarvik::diag::write_stdio("queued behind it", true);  // not in the road's write under way
  EXPECT_EQ(unsettled() - before, 2u);
  const auto start = std::chrono::steady_clock::now();
  tarvik::diag::give_up();  // never joins a thread inside the program's stream
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(err.read_until("did not take them\n"), "1 library lines dropped: standard error did not take them\n");
  EXPECT_EQ(unsettled() - before, 1u);  // the held one; the other dropped
  {
    std::lock_guard<std::mutex> lock(Road::mutex);
    Road::block = false;
  }
  Road::changed.notify_all();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (unsettled() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(unsettled(), before);  // the thread let go of settles its line as it comes back
  tarvik::diag::set_stream_road(nullptr);
}

// A look at a pipe never holds its asker past its limit: another thread's splice() waiting for its
// input holds the pipe's lock, which the look's calls wait for. The look ends unanswered, later
// ones are refused at once, and once the splice has ended the pipe is answered for again.
TEST(PipeFill, ALookAtAPipeThatASpliceHoldsEndsWithinItsLimit) {
  int pipe_fds[2];
  int sock[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  ASSERT_EQ(::write(pipe_fds[1], "ab", 2), 2);
  const auto fill = tarvik::diag::pipe_fill(pipe_fds[1], 2s);
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(fill->queued, 2);
  EXPECT_GE(fill->size, 4096);

  std::atomic<long> tid{0};
  tarvik::OwnedThread splicer;
  splicer.start("splicer", [&] {
    tid = ::syscall(SYS_gettid);
    (void)::splice(sock[0], nullptr, pipe_fds[1], nullptr, 64, 0);  // waits for its input
  });
  auto in_splice = [&] {
    std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    long call = -1;
    return tid.load() != 0 && (f >> call) && call == SYS_splice;
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!in_splice() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(in_splice());

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tarvik::diag::pipe_fill(pipe_fds[1], 100ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::this_thread::sleep_for(60ms);  // the look is stuck
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tarvik::diag::pipe_fill(pipe_fds[1], 2s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // refused at once

  ASSERT_EQ(::write(sock[1], "xyz", 3), 3);
  splicer.join();
  std::optional<tarvik::diag::PipeFill> after;
  const auto again = std::chrono::steady_clock::now() + 5s;
  while (!(after = tarvik::diag::pipe_fill(pipe_fds[1], 1s)) && std::chrono::steady_clock::now() < again)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->queued, 5);
  for (int fd : {pipe_fds[0], pipe_fds[1], sock[0], sock[1]}) ::close(fd);
}

// Last: finish() ends the writer for the rest of the process.
TEST(LineWriter, ZAfterFinishALineIsTriedOnceAndNeverWaits) {
  StderrPipe err;
  err.fill();
  tarvik::diag::write_stdio("queued before", true);
  const auto start = std::chrono::steady_clock::now();
  tarvik::diag::finish();
  tarvik::diag::write_stdio("after finish", true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
