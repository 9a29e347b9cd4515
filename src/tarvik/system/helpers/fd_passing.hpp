// One message with at most one descriptor over a UNIX socket (SCM_RIGHTS): the window host's
// pictures and the guardian's sockets. Header only: the helper programs use it without the rest
// of the library.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace tarvik::fd_passing {

// sendmsg of `size` bytes at `data`, with `fd` when it is not negative; sendmsg's result (errno
// as it left it).
inline ssize_t send(int sock, const void* data, std::size_t size, int fd, int flags) noexcept {
  iovec io{const_cast<void*>(data), size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (fd >= 0) {
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return ::sendmsg(sock, &m, flags);
}

struct Received {
  ssize_t size;    // recvmsg's result (errno as it left it when negative)
  int fd;          // the descriptor that came with it (close-on-exec), else -1: the caller's
  bool truncated;  // the message or its descriptors did not fit
};

// recvmsg of at most `size` bytes into `data` (MSG_CMSG_CLOEXEC added to `flags`).
inline Received receive(int sock, void* data, std::size_t size, int flags) noexcept {
  iovec io{data, size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  Received got{::recvmsg(sock, &m, flags | MSG_CMSG_CLOEXEC), -1, false};
  if (got.size < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&got.fd, CMSG_DATA(c), sizeof got.fd);
  got.truncated = (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return got;
}

}  // namespace tarvik::fd_passing
