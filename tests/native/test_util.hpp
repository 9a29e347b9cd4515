// Small helpers shared by the native tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <random>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/core/diag.hpp"

namespace test_util {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until `pred` holds, at most a few seconds.
template <class Pred>
bool eventually(Pred pred) {
  auto end = Clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string prefix = "tarvik_test_") {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Captures diagnostic lines (from any thread) for the length of a test.
class LineCapture {
 public:
  LineCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    store().clear();
    tarvik::diag::set_sink(&sink);
  }
  ~LineCapture() { tarvik::diag::set_sink(nullptr); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex());
    return store();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view text, bool) {
    std::lock_guard<std::mutex> lock(mutex());
    store().emplace_back(text);
  }
};

// A TCP listener on a free loopback port that accepts only when asked: a server that never
// answers until then.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  int port_ = 0;
};

// The lock file the simulated drone's port picker shares, opened at the program's start (before
// any test points the temporary directory elsewhere); -1 when it cannot be had.
inline int open_port_locks() {
  std::string path = std::filesystem::temp_directory_path() / "simdrone-ports.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::fchmod(fd, 0666);
  return fd;
}
inline const int port_locks = open_port_locks();

// Ports a socket opened later will bind, free now: outside the kernel's automatic range (no
// socket bound to port 0 meanwhile, here or in another test process, can take one), `count`
// in a row from an even one, each held for the process's life through its byte of the lock
// file the simulated drone's port picker shares, so no other test process picks it too.
inline std::uint16_t free_ports(bool tcp, int count = 1) {
  static std::mutex guard;
  static std::vector<int> handed;
  std::lock_guard<std::mutex> hold(guard);
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  const int locks = port_locks;
  auto lock = [locks](int port, short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    return locks < 0 || ::fcntl(locks, F_SETLK, &l) == 0;
  };
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int first = std::uniform_int_distribution<int>(10000, 65534 - count)(pick) & ~1;
    bool ok = true;
    int taken = 0;
    for (int port = first; ok && port < first + count; ++port) {
      ok = !(port >= low && port <= high) && std::find(handed.begin(), handed.end(), port) == handed.end();
      if (ok) {
        int s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) ::close(s);
      }
      if (ok) ok = lock(port, F_WRLCK);
      if (ok) ++taken;
    }
    if (ok) {
      for (int port = first; port < first + count; ++port) handed.push_back(port);
      return static_cast<std::uint16_t>(first);
    }
    for (int port = first; port < first + taken; ++port) lock(port, F_UNLCK);
  }
  ADD_FAILURE() << "no free port outside the automatic range";
  return 0;
}

}  // namespace test_util
