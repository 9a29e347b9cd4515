// Whether a thread of this process is inside a write to a given file: a write that blocks partway
// (a pipe whose reader is behind) has put part of its bytes there, and a line written then would
// land inside it. Read from /proc/self/task/*/syscall (a thread's own process may read it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace tarvik::bind {

class WriteWatch {
 public:
  // True while another thread is asleep in a write-family call on the file `fd` names (write,
  // writev, sendfile, splice ...), or runs on after one seen there before (a writer its reader
  // woke, not yet back in its write nor asleep elsewhere; for kRunOn at most, so a writer that
  // goes on to compute without the GIL holds no line for long). False without /proc: nothing is
  // known then. The caller's own thread is never counted. One watch per thread (not shared).
  bool write_under_way(int fd);

  static constexpr std::chrono::milliseconds kRunOn{2000};

 private:
  struct Writer {
    pid_t tid;
    std::chrono::steady_clock::time_point running_since;  // epoch: asleep in its write when last seen
  };
  std::vector<Writer> writers_;  // seen asleep in such a write, not yet seen out of it
};

}  // namespace tarvik::bind
