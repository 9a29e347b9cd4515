// A forked child leaves the parent's threads and descriptors alone: it never joins a thread that
// is not there, and closing or waking a descriptor it inherited does not reach the parent's waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/system/net/wakeable_fd.hpp"

using namespace std::chrono_literals;

namespace {

// Runs child() in a forked child (which ends with _exit: 0 when child() returned true) and
// returns the child's exit status; a child that outlives 5 s is ended by its alarm.
template <class Child>
int in_forked_child(Child child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Fork, TheChildCountsOneForkMore) {
  const std::uint64_t here = tarvik::process_epoch();
  EXPECT_EQ(in_forked_child([&] { return tarvik::process_epoch() == here + 1 && tarvik::forked_since(here); }), 0);
  EXPECT_FALSE(tarvik::forked_since(here));
}

TEST(Fork, AThreadOfTheParentIsNeitherRunningNorJoinedInTheChild) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto thread = std::make_unique<tarvik::OwnedThread>();
  thread->start("waiter", [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(thread->running());
  EXPECT_EQ(in_forked_child([&] {
              if (thread->running()) return false;
              thread->join();   // would wait for ever: the thread is not in this process
              thread.reset();
              return true;
            }),
            0);
  EXPECT_TRUE(thread->running());  // the parent's thread goes on
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  thread->join();
  EXPECT_FALSE(thread->running());
}

TEST(Fork, ClosingAnInheritedDescriptorLeavesTheParentsWaitAndPeerAlone) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  tarvik::system::WakeableFd fd(pair[0]);
  EXPECT_EQ(in_forked_child([&] {
              fd.close();
              fd.wake();
              return fd.closed();
            }),
            0);
  // No close event, no wake, no shutdown reached this process's descriptor.
  EXPECT_FALSE(fd.closed());
  EXPECT_EQ(fd.wait(POLLIN, tarvik::system::WakeableFd::Clock::now() + 50ms, true),
            tarvik::system::WakeableFd::Wait::Timeout);
  pollfd peer{pair[1], POLLIN, 0};
  EXPECT_EQ(::poll(&peer, 1, 50), 0) << "the peer saw the end of the connection";
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(fd.wait(POLLIN, tarvik::system::WakeableFd::Clock::now() + 1s, true),
            tarvik::system::WakeableFd::Wait::Ready);
  ::close(pair[1]);
}
