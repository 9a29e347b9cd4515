#include "bind/write_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvik::bind {
namespace {

// The argument of a write-family call that names the file written, or -1 for another call.
int written_fd_arg(long nr) {
  switch (nr) {
    case SYS_write: case SYS_writev: case SYS_pwrite64: case SYS_pwritev:
#ifdef SYS_pwritev2
    case SYS_pwritev2:
#endif
    case SYS_sendfile: case SYS_sendto: case SYS_sendmsg: case SYS_sendmmsg: case SYS_vmsplice:
      return 0;
    case SYS_tee:
      return 1;
    case SYS_splice:
#ifdef SYS_copy_file_range
    case SYS_copy_file_range:
#endif
      return 2;
    default:
      return -1;
  }
}

enum class Seen { gone, running, writing, elsewhere };

// What thread `tid` does now as its syscall file tells: "running" (on its way, its call unknown),
// or asleep in call `nr` with its arguments.
Seen look_at(pid_t tid, dev_t dev, ino_t ino) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return Seen::gone;
  char buf[256];
  const ssize_t n = ::read(f, buf, sizeof buf - 1);
  ::close(f);
  if (n <= 0) return Seen::gone;
  buf[n] = '\0';
  if (std::strncmp(buf, "running", 7) == 0) return Seen::running;
  char* p = buf;
  const long nr = std::strtol(p, &p, 10);
  const int which = written_fd_arg(nr);
  if (which < 0) return Seen::elsewhere;
  unsigned long arg = 0;
  for (int i = 0; i <= which; ++i) arg = std::strtoul(p, &p, 16);
  struct stat st {};
  if (arg > 0x7fffffffUL || ::fstat(static_cast<int>(arg), &st) != 0) return Seen::elsewhere;
  return st.st_dev == dev && st.st_ino == ino ? Seen::writing : Seen::elsewhere;
}

}  // namespace

bool WriteWatch::write_under_way(int fd) {
  struct stat target {};
  if (fd < 0 || ::fstat(fd, &target) != 0) return false;
  // An empty pipe has no writer asleep in it, and one woken before any look is not known anyway:
  // nothing to look at (a pipe read at once costs no look per line).
  int queued = 0;
  if (S_ISFIFO(target.st_mode) && writers_.empty() && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) return false;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const auto now = std::chrono::steady_clock::now();
  std::vector<Writer> writers;
  while (dirent* e = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid <= 0 || tid == self) continue;
    const Seen seen = look_at(tid, target.st_dev, target.st_ino);
    if (seen == Seen::writing) {
      writers.push_back(Writer{tid, {}});
    } else if (seen == Seen::running) {
      const auto known = std::find_if(writers_.begin(), writers_.end(), [tid](const Writer& w) { return w.tid == tid; });
      if (known == writers_.end()) continue;
      const auto since = known->running_since == std::chrono::steady_clock::time_point{} ? now : known->running_since;
      if (now - since < kRunOn) writers.push_back(Writer{tid, since});
    }
  }
  ::closedir(dir);
  writers_ = std::move(writers);
  return !writers_.empty();
}

}  // namespace tarvik::bind
