#include "tarvik/video/sdp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarvik/core/errors.hpp"

namespace tarvik::video {

namespace {

[[noreturn]] void os_error(int err, const std::string& path) {
  throw Error(ErrorKind::OS, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

}  // namespace

bool is_ipv4_address(std::string_view text) noexcept {
  if (text.empty() || text.size() > 15) return false;
  char buf[16] = {};
  text.copy(buf, text.size());
  in_addr addr{};
  return inet_pton(AF_INET, buf, &addr) == 1;
}

void check_rtp_port(std::int64_t port) {
  if (port < 1 || port > 65535)
    throw ValueError("RTP port " + std::to_string(port) + " is outside the UDP port range 1-65535");
}

std::uint32_t stream_source(std::string_view source_ip) {
  in_addr a{};
  if (!is_ipv4_address(source_ip) || ::inet_pton(AF_INET, std::string(source_ip).c_str(), &a) != 1)
    throw ValueError("drone_ip must be an IPv4 address in dotted form, not '" + std::string(source_ip) + "'");
  return a.s_addr;
}

std::string sdp_description(std::int64_t port, std::string_view source_ip) {
  check_rtp_port(port);
  stream_source(source_ip);
  std::string s =
      "v=0\n"
      "o=- 0 0 IN IP4 0.0.0.0\n"
      "s=DroneStream\n"
      "c=IN IP4 0.0.0.0\n"
      "t=0 0\n"
      "m=video ";
  s += std::to_string(port);
  s += " RTP/AVP 98\n"
       "a=rtpmap:98 H264/90000\n"
       "a=source-filter: incl IN IP4 * ";
  s += source_ip;
  s += '\n';
  return s;
}

std::string temp_directory() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

namespace {

// Writes all of content to fd; 0 or the errno of the failure (the descriptor closed either way).
int write_all_and_close(int fd, std::string_view content) {
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

// The file is written under a hidden name first and appears under its own name complete (a
// reader, FFmpeg included, never sees it empty or half written).
std::string write_temp_file(std::string_view prefix, std::string_view suffix, std::string_view content) {
  std::string dir = temp_directory();
  if (!dir.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
  }
  if (!dir.ends_with('/')) dir += '/';
  const std::string pattern = dir + "." + std::string(prefix) + "XXXXXX" + std::string(suffix);
  for (;;) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps creates the file with O_EXCL and mode 0600.
    int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) os_error(errno, pattern);
    const std::string hidden(name.data());
    const std::string path = dir + hidden.substr(dir.size() + 1);
    if (int err = write_all_and_close(fd, content); err != 0) {
      ::unlink(hidden.c_str());
      os_error(err, path);
    }
    // link() never replaces a file that holds the name already; where the file system has no
    // links, the random name is taken as it is.
    int err = ::link(hidden.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV)
      err = ::rename(hidden.c_str(), path.c_str()) == 0 ? -1 : errno;
    if (err != -1) ::unlink(hidden.c_str());
    if (err == EEXIST) continue;
    if (err > 0) os_error(err, path);
    return path;
  }
}

bool remove_if_present(const std::string& path) noexcept {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  ::unlink(path.c_str());
  return true;
}

}  // namespace tarvik::video
