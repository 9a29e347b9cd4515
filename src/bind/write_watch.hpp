// Whether a thread of this process is inside a write to a given file: a write that blocks partway
// (a pipe whose reader is behind) has put part of its bytes there, and a line written then would
// land inside it. Read from /proc/self/task/*/syscall (a thread's own process may read it).
#pragma once

#include <sys/types.h>

#include <vector>

namespace tarvik::bind {

class WriteWatch {
 public:
  // True while another thread is asleep in a write-family call on the file `fd` names (write,
  // writev, sendfile, splice ...), or runs on after one seen there before (a writer its reader
  // woke, not yet asleep elsewhere). False without /proc: nothing is known then. The caller's own
  // thread is never counted. One watch per thread (not shared).
  bool write_under_way(int fd);

 private:
  std::vector<pid_t> writers_;  // seen asleep in such a write, not yet seen out of it
};

}  // namespace tarvik::bind
