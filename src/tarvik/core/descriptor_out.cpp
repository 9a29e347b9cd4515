// DescriptorOut: the one writer to a standard descriptor (the line writer's, the report's page, a
// progress bar, a signal handler's last line). A file of its own, apart from the line writer, so
// that code of the video runtime's module may use it without taking the writer (and its
// diag::say) in.
#include "tarvik/core/diag.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tarvik::diag {
namespace {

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

}  // namespace

// A pipe or a terminal through a description of its own; anything else as DescriptorOut says.
// Every call here is async-signal-safe (a signal handler's last line comes through it).
long DescriptorOut::write_some(const char* p, std::size_t n) noexcept {
  if (!refresh()) return -1;
  long result;
  int err = 0;
  {
    NoSigpipe quiet(S_ISFIFO(kind_));
    for (;;) {
      ssize_t r;
      if (own_ >= 0) {
        r = ::write(own_, p, n);
      } else if (S_ISSOCK(kind_)) {
        r = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else if (S_ISREG(kind_) || S_ISBLK(kind_)) {
        r = ::write(fd_, p, n);
      } else {
        pollfd pf{fd_, POLLOUT, 0};
        const int k = ::poll(&pf, 1, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 || (pf.revents & (POLLERR | POLLNVAL))) {
          result = -1;
          err = k < 0 ? errno : (pf.revents & POLLNVAL) ? EBADF : EIO;
          break;
        }
        if (k == 0) {
          result = 0;
          break;
        }
        // A device reports room once it has more than a tty's wake-up mark (256 bytes).
        r = ::write(fd_, p, std::min<std::size_t>(n, S_ISCHR(kind_) ? 256 : PIPE_BUF));
      }
      if (r >= 0) {
        result = r;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result = 0;
        break;
      }
      result = -1;
      err = errno;
      break;
    }
  }
  if (result < 0) errno = err;  // as the write left it, whatever the signal mask's calls did
  return result;
}

bool DescriptorOut::retarget(int fd) noexcept {
  if (fd == fd_) return false;
  close_own();
  fd_ = fd;
  return true;
}

bool DescriptorOut::wait_writable(int ms) const noexcept {
  pollfd pf{own_ >= 0 ? own_ : fd_, POLLOUT, 0};
  return ::poll(&pf, 1, ms) > 0;
}

void DescriptorOut::close_own() noexcept {
  if (own_ >= 0) ::close(own_);
  own_ = -1;
  known_ = false;
}

namespace {
// A pseudo-terminal's slave side (136-143) or a virtual console (4, below 64; 64 on are serial ports).
bool terminal_device(dev_t rdev) {
  const unsigned maj = major(rdev);
  return (maj >= 136 && maj <= 143) || (maj == 4 && minor(rdev) < 64);
}

// kFolder followed by the digits of fd, made without formatting (no allocation, no locale: a
// signal handler may ask).
void own_path(char (&path)[32], int fd) {
  static constexpr char kFolder[] = "/proc/self/fd/";
  char digits[12];
  int k = 0;
  unsigned v = static_cast<unsigned>(fd);
  do digits[k++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
  std::size_t at = 0;
  for (const char c : std::string_view(kFolder)) path[at++] = c;
  while (k > 0) path[at++] = digits[--k];
  path[at] = '\0';
}
}  // namespace

// The one place the library opens a standard descriptor's file again: a description of its own
// is what lets a write never block without changing the program's (its O_NONBLOCK is shared with
// every process that holds it, the shell's terminal among them). No public call gives one;
// docs/dev/build.md lists it.
bool DescriptorOut::refresh() noexcept {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    close_own();
    errno = err;
    return false;
  }
  const unsigned kind = st.st_mode & S_IFMT;
  if (known_ && st.st_dev == dev_ && st.st_ino == ino_ && kind == kind_) return true;
  close_own();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  kind_ = kind;
  // Only a pipe or a terminal is opened again: opening another device (a serial port) again may
  // change its lines or lock it; those take pieces after poll() on the program's own descriptor.
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && terminal_device(st.st_rdev))) {
    char path[32];
    own_path(path, fd_);
    own_ = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);  // -1: poll() and pieces
  }
  known_ = true;
  return true;
}

}  // namespace tarvik::diag
