// The line writer: the library's lines go to standard error as whole lines and never wait on it.
// Standard error is a pipe of the test's for each case (gtest writes to standard output).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarvik/core/diag.hpp"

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

TEST(LineWriter, LinesGoToStandardErrorWholeAndInOrder) {
  StderrPipe err;
  std::string want;
  for (int i = 0; i < 4000; ++i) {  // a burst within the bound: none dropped
    const std::string line = "burst line " + std::to_string(i);
    tarvik::diag::write_stdio(line, i % 2 == 0);
    want += line + "\n";
  }
  EXPECT_EQ(err.read_until("burst line 3999\n"), want);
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
  {
    StderrPipe err;
    err.close_reader();
    for (int i = 0; i < 10; ++i) tarvik::diag::write_stdio("nobody reads this", true);
    wait_until_idle();  // SIGPIPE's default action would have ended the process
  }
  StderrPipe next;  // a reader again: the count comes first
  tarvik::diag::write_stdio("read again", true);
  EXPECT_EQ(next.read_until("read again\n"),
            "10 library lines dropped: standard error did not take them\nread again\n");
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

TEST(LineWriter, LinesDroppedAtStartTakeNothing) {
  StderrPipe err;
  tarvik::diag::drop_library_lines(true);
  tarvik::diag::write_stdio("dropped", true);
  tarvik::diag::drop_library_lines(false);
  tarvik::diag::write_stdio("kept", true);
  EXPECT_EQ(err.read_until("kept\n"), "kept\n");
}

TEST(LineWriter, DrainEndsWhenTheDescriptorTakesNothing) {
  StderrPipe err;
  err.fill();
  tarvik::diag::write_stdio("stuck", true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tarvik::diag::drain(std::chrono::steady_clock::now() + 5s, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  err.read_until("stuck\n");
  wait_until_idle();
  EXPECT_TRUE(tarvik::diag::drain(std::chrono::steady_clock::now() + 1s, 200ms));
}

// A target of the program's: every line there, none on standard error; off: none anywhere.
TEST(LineWriter, TheTargetTakesEveryLineAndOffTakesNone) {
  StderrPipe err;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  tarvik::diag::set_target(tarvik::diag::Target::descriptor, fds[1]);
  tarvik::diag::write_stdio("to the target", true);
  wait_until_idle();
  tarvik::diag::set_target(tarvik::diag::Target::off);
  tarvik::diag::line("said while off");
  tarvik::diag::set_target(tarvik::diag::Target::standard);
  tarvik::diag::write_stdio("back on standard error", true);
  EXPECT_EQ(err.read_until("back on standard error\n"), "back on standard error\n");
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "to the target\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A target that stopped reading never holds the lines back: the batch in hand goes to the new
// target (off drops and counts it), and so do the lines after it.
TEST(LineWriter, ANewTargetTakesTheBatchAFullOneHeld) {
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "off" : "a pipe");
    StderrPipe err;
    err.fill();
    tarvik::diag::write_stdio("held", true);
    ASSERT_EQ(tarvik::diag::writer_counts().queued, 1u);
    const std::uint64_t dropped = tarvik::diag::writer_counts().dropped;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (off) {
      tarvik::diag::set_target(tarvik::diag::Target::off);
    } else {
      tarvik::diag::set_target(tarvik::diag::Target::descriptor, fds[1]);
    }
    tarvik::diag::write_stdio("later", true);
    wait_until_idle();
    EXPECT_EQ(tarvik::diag::writer_counts().queued, 0u);
    tarvik::diag::set_target(tarvik::diag::Target::standard);
    std::string got(256, '\0');
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, off ? "" : "held\nlater\n");
    EXPECT_EQ(tarvik::diag::writer_counts().dropped, dropped + (off ? 1 : 0));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Lines kept for the program's thread are said there, in order, once; a library voice's are not kept.
TEST(LineWriter, KeptLinesAreSaidWhereTheyAreHandedTo) {
  StderrPipe err;
  std::vector<tarvik::diag::KeptLine> lines;
  {
    tarvik::diag::KeptLines kept;
    tarvik::diag::line("kept 1");
    tarvik::diag::library_line("the library's");
    tarvik::diag::error_line("kept 2");
    lines = kept.take();
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(err.read_until("the library's\n"), "the library's\n");
  tarvik::diag::say_kept(lines);
  EXPECT_EQ(err.read_until("kept 2\n"), "kept 1\nkept 2\n");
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

// The one descriptor writer, on its own: it never waits, never changes the program's
// description, and tells why it cannot write.
TEST(DescriptorOut, NeverWaitsAndLeavesTheProgramsDescriptionBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  tarvik::diag::DescriptorOut out(fds[1]);
  const std::string block(4096, '.');
  std::size_t taken = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long n; (n = out.write_some(block.data(), block.size())) > 0;) taken += static_cast<std::size_t>(n);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // a full pipe: 0, never a wait
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);  // the program's own stays blocking
  EXPECT_FALSE(out.wait_writable(20));
  char buf[65536];
  EXPECT_GT(::read(fds[0], buf, sizeof buf), 0);
  EXPECT_TRUE(out.wait_writable(1000));
  EXPECT_GT(out.write_some("x", 1), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(out.write_some("x", 1), -1);  // the reader gone: EPIPE, the process not ended
  EXPECT_EQ(errno, EPIPE);
  out.close_own();
  ::close(fds[1]);
  errno = 0;
  EXPECT_EQ(out.write_some("x", 1), -1);  // closed
  EXPECT_EQ(errno, EBADF);
}

TEST(DescriptorOut, KindsOfDescriptorTakeTheBytes) {
  char name[] = "/tmp/descriptor_out_XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const std::string text(10000, 'a');
  struct Case {
    const char* what;
    int fd;
    std::size_t at_least;  // taken by one call
  };
  for (const Case& c : {Case{"regular file", file, text.size()}, Case{"socket", pair[0], 1},
                        Case{"device", null, 256}}) {
    tarvik::diag::DescriptorOut out(c.fd);
    const long n = out.write_some(text.data(), text.size());
    EXPECT_GE(n, static_cast<long>(c.at_least)) << c.what;
    EXPECT_EQ(tarvik::diag::write_now(c.fd, "line\n"), 5) << c.what;
  }
  for (int fd : {file, pair[0], pair[1], null}) ::close(fd);
}

// A pipe is written through a description of its own (opened again from /proc): an empty pipe
// takes a write far past PIPE_BUF at once. Without it the writer would fall back to pieces of
// PIPE_BUF after poll(): still never blocking, but this fails so the change is seen.
TEST(DescriptorOut, AnEmptyPipeTakesAWholeWriteAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text(8 * PIPE_BUF, 'a');
  EXPECT_EQ(tarvik::diag::write_now(fds[1], text), static_cast<long>(text.size()));
  ::close(fds[0]);
  ::close(fds[1]);
}
