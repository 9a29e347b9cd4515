#include "tarvik/video/runtime/gui.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/system/helpers/fd_passing.hpp"
#include "tarvik/system/helpers/helper_program.hpp"
#include "tarvik/video/runtime/image_ops.hpp"
#include "tarvik/video/runtime/window_wire.hpp"
#include "tarvik/video/x_setup.hpp"

extern char** environ;

namespace tarvik::video::gui {

namespace {

std::atomic<bool> g_window_shown{false};
constexpr std::chrono::milliseconds kExitWait{1500};  // longest wait for the GUI thread at the end

// The object of this process behind `current`: made by make(previous) at the first use, and
// again in a forked child, where the parent's (`previous`) is left alone: its threads are not
// here and one of them may have held its locks at the fork. Without locks; never destroyed.
template <class T, class Make>
T& this_process(std::atomic<T*>& current, Make make) {
  T* now = current.load();
  while (!now || forked_since(now->epoch())) {
    T* fresh = make(now);
    if (current.compare_exchange_strong(now, fresh)) return *fresh;
    delete fresh;
  }
  return *now;
}
constexpr std::chrono::seconds kProbeWait{4};  // longest wait for the helper program
constexpr const char* kProbeName = kHelperProgramName;
constexpr std::chrono::seconds kRememberFailure{30};  // how long a display found unusable stays so

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string probe_program() { return helper_program(); }

// Set at shutdown: a helper still running is ended at once.
std::atomic<bool> g_probes_end{false};

enum class Probe { Passed, Failed, NoAnswer, Unavailable };

// Runs the helper program (`mode`: its argument) with QT_QPA_PLATFORM `platform` when given, spawned
// (never a fork of this threaded process); one still running after kProbeWait is killed: NoAnswer.
Probe run_probe(const std::string& mode, const std::optional<std::string>& platform) {
  std::string program = probe_program();
  if (program.empty()) return Probe::Unavailable;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!platform || std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env_text.emplace_back(*e);
  if (platform) env_text.push_back("QT_QPA_PLATFORM=" + *platform);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg = mode;
  std::vector<char*> argv{program.data()};
  if (!arg.empty()) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The verdict comes on a pipe (descriptor 3 of the helper): its exit status may never be seen
  // (a program that ignores SIGCHLD has its children reaped by the kernel).
  int verdict_pipe[2] = {-1, -1};
  if (::pipe2(verdict_pipe, O_CLOEXEC) != 0) return Probe::Unavailable;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, verdict_pipe[1], wire::kHostFd);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  ::close(verdict_pipe[1]);
  if (failed != 0) {
    ::close(verdict_pipe[0]);
    return Probe::Unavailable;
  }
  auto give_up = std::chrono::steady_clock::now() + kProbeWait;
  char verdict = 0;
  bool ended = false;  // the verdict came, or the helper's end of the pipe closed without one
  while (!ended && std::chrono::steady_clock::now() < give_up && !g_probes_end.load()) {
    pollfd p{verdict_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    const ssize_t n = ::read(verdict_pipe[0], &verdict, 1);
    if (n < 0 && errno == EINTR) continue;
    ended = true;
    if (n != 1) verdict = 0;
  }
  ::close(verdict_pipe[0]);
  // Reaped whichever way it went (with SIGCHLD ignored the kernel has done it: ECHILD).
  int status = 0;
  pid_t done = 0;
  const auto reap_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ended ? 500 : 0);
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < reap_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (!ended) return Probe::NoAnswer;  // no answer: the display counts as unusable
  return verdict == 'y' ? Probe::Passed : Probe::Failed;
}

// The MIT-MAGIC-COOKIE-1 entry the X library would send to DISPLAY's server (`family`, `address`,
// display number), read by the X authority library; empty without that library or such an entry.
struct XAuth {
  std::string name, data;
};
XAuth x_authorization(unsigned family, const std::string& address, const std::string& number) {
  struct Xauth {  // X11/Xauth.h
    unsigned short family;
    unsigned short address_length;
    char* address;
    unsigned short number_length;
    char* number;
    unsigned short name_length;
    char* name;
    unsigned short data_length;
    char* data;
  };
  void* lib = dlopen("libXau.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return {};
  using Best = Xauth* (*)(unsigned, unsigned, const char*, unsigned, const char*, int, char**, const int*);
  using Dispose = void (*)(Xauth*);
  auto best = reinterpret_cast<Best>(dlsym(lib, "XauGetBestAuthByAddr"));
  auto dispose = reinterpret_cast<Dispose>(dlsym(lib, "XauDisposeAuth"));
  XAuth out;
  if (best && dispose) {
    char kind[] = "MIT-MAGIC-COOKIE-1";
    char* kinds[] = {kind};
    const int lengths[] = {static_cast<int>(sizeof kind - 1)};
    if (Xauth* a = best(family, static_cast<unsigned>(address.size()), address.data(),
                        static_cast<unsigned>(number.size()), number.data(), 1, kinds, lengths)) {
      out.name.assign(a->name, a->name_length);
      out.data.assign(a->data, a->data_length);
      dispose(a);
    }
  }
  dlclose(lib);
  return out;
}

// This machine's name, as the X authority file names a local server.
std::string host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// Asks the X server that `display` names ("[host]:N[.S]") by hand: a whole success reply to the
// connection setup is Passed, a refusal or no connection Failed, no reply within kProbeWait
// NoAnswer; Unavailable for a host name (resolving it has no bound).
Probe x_server_answers_within(const std::string& display) {
  std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return Probe::Failed;
  std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (number.empty() || number.size() > 5 || !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return Probe::Failed;
  const int n = std::stoi(number);
  constexpr unsigned kLocal = 256, kInternet = 0, kInternet6 = 6;  // the X authority file's families
  unsigned family = kLocal;
  std::string auth_address;
  int fd = -1;
  auto connect_to = [&](int family, const sockaddr* a, socklen_t len) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, a, len) == 0 || errno == EINPROGRESS) return true;
    ::close(fd);
    fd = -1;
    return false;
  };
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (bool abstract : {true, false}) {  // the abstract name first, as the X library tries it
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
      auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
      if (connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&a), len)) break;
    }
  } else {
    if (n > 65535 - 6000) return Probe::Failed;
    const std::string address = host == "localhost" ? "127.0.0.1" : host;
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      if (ntohl(a4.sin_addr.s_addr) != INADDR_LOOPBACK) {
        family = kInternet;
        auth_address.assign(reinterpret_cast<const char*>(&a4.sin_addr), sizeof a4.sin_addr);
      }
      connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
    } else if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<std::uint16_t>(6000 + n));
      if (!IN6_IS_ADDR_LOOPBACK(&a6.sin6_addr)) {
        family = kInternet6;
        auth_address.assign(reinterpret_cast<const char*>(&a6.sin6_addr), sizeof a6.sin6_addr);
      }
      connect_to(AF_INET6, reinterpret_cast<const sockaddr*>(&a6), sizeof a6);
    } else {
      return Probe::Unavailable;
    }
  }
  if (fd < 0) return Probe::Failed;
  if (family == kLocal) auth_address = host_name();
  const XAuth auth = x_authorization(family, auth_address, std::to_string(n));
  const std::uint16_t one = 1;
  const bool little = *reinterpret_cast<const std::uint8_t*>(&one) == 1;
  const std::vector<std::uint8_t> setup = x_setup_request(little, auth.name, auth.data);
  std::size_t sent = 0;
  std::vector<std::uint8_t> reply;
  Probe result = Probe::NoAnswer;
  const auto give_up = std::chrono::steady_clock::now() + kProbeWait;
  while (std::chrono::steady_clock::now() < give_up && !g_probes_end.load()) {
    const bool sending = sent < setup.size();
    pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 20) < 0 && errno != EINTR) {
      result = Probe::Failed;
      break;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL) && !(p.revents & POLLIN)) {
      result = Probe::Failed;  // refused, or the connection went away
      break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t k = ::send(fd, setup.data() + sent, setup.size() - sent, MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EINTR) {
        result = Probe::Failed;
        break;
      }
      if (k > 0) sent += static_cast<std::size_t>(k);
    } else if (!sending && (p.revents & POLLIN)) {
      std::uint8_t chunk[4096];
      ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
        result = Probe::Failed;  // closed before the whole reply came
        break;
      }
      if (k > 0) reply.insert(reply.end(), chunk, chunk + k);
      XSetupReply judged = judge_x_setup_reply(reply.data(), reply.size(), little);
      if (judged != XSetupReply::Incomplete) {
        result = judged == XSetupReply::Accepted ? Probe::Passed : Probe::Failed;
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

// Whether DISPLAY's X server answers, asked in the helper program, else by hand with the same
// bound (the X library is never called in this process).
Probe x_display_answers() {
  Probe p = run_probe("x11", std::nullopt);
  if (p != Probe::Unavailable) return p;
  return x_server_answers_within(env("DISPLAY"));
}

// Why one platform cannot start; `blocks` when starting it does not come back (a display
// server that does not answer), so Qt, which tries its platforms in turn, would wait there.
struct Problem {
  std::string text;
  bool blocks = false;
};

// Starts Qt on `platform` (an entry of QT_QPA_PLATFORM) in the helper program, once per entry: Qt
// ends the process of a platform that cannot start. Empty when it started; else the problem.
Problem qt_platform_problem(const std::string& platform, const std::string& name) {
  struct Known {
    std::uint64_t epoch_ = process_epoch();
    std::uint64_t epoch() const { return epoch_; }
    std::mutex mutex;
    std::map<std::string, Problem> answers;
  };
  static std::atomic<Known*> current{nullptr};
  Known& known = this_process(current, [](Known*) { return new Known; });
  {
    std::lock_guard<std::mutex> lock(known.mutex);
    if (auto it = known.answers.find(platform); it != known.answers.end()) return it->second;
  }
  Problem problem{"Qt platform '" + name + "' cannot start here"};
  Probe result = run_probe("", platform);
  if (result == Probe::Unavailable) return problem;  // not kept: the next check tries again
  if (result == Probe::Passed) problem = {};
  problem.blocks = result == Probe::NoAnswer;
  std::lock_guard<std::mutex> lock(known.mutex);
  known.answers.emplace(platform, problem);
  return problem;
}

Problem x_problem() {
  std::string display = env("DISPLAY");
  if (display.empty()) return {"DISPLAY is not set"};
  Probe p = x_display_answers();
  if (p == Probe::Unavailable)
    return {"cannot check X display " + display + " without the helper program " + std::string(kProbeName) +
            " beside the library"};
  if (p != Probe::Passed) return {"cannot connect to X display " + display, p == Probe::NoAnswer};
  return {};
}

// Why Qt cannot start one entry of QT_QPA_PLATFORM ("offscreen:size=640x480"), or empty: screenless
// platforms start anywhere, X11 where its server answers, any other is tried in the helper.
Problem qt_entry_problem(const std::string& entry) {
  static constexpr std::array<std::string_view, 3> kScreenless{"offscreen", "minimal", "vnc"};
  std::string name = entry.substr(0, entry.find(':'));
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view p : kScreenless)
    if (lower == p) return {};
  if (lower.rfind("wayland", 0) == 0 && env("WAYLAND_DISPLAY").empty()) return {"WAYLAND_DISPLAY is not set"};
  if (lower.empty() || lower == "xcb") return x_problem();
  return qt_platform_problem(entry, name);
}

}  // namespace

std::string toolkit() {
  static const std::string name = [] {
    std::string info = cv::getBuildInformation();
    std::size_t at = info.find("GUI:");
    if (at == std::string::npos) return std::string("NONE");
    std::size_t begin = info.find_first_not_of(' ', at + 4);
    std::size_t end = info.find('\n', at);
    return begin == std::string::npos || begin >= end ? std::string("NONE") : info.substr(begin, end - begin);
  }();
  return name;
}

namespace {

// The last display found unusable, under the settings it was judged by: a stage asked for every
// frame answers at once rather than waiting (and spawning a helper) each time. Kept until the
// settings change or kRememberFailure has passed.
struct FailedDisplay {
  std::uint64_t epoch_ = process_epoch();
  std::uint64_t epoch() const { return epoch_; }
  std::mutex mutex;
  std::string settings;
  std::string problem;
  std::chrono::steady_clock::time_point until{};
};

FailedDisplay& failed_display() {
  static std::atomic<FailedDisplay*> current{nullptr};
  return this_process(current, [](FailedDisplay*) { return new FailedDisplay; });
}

std::string display_settings() {
  return "DISPLAY=" + env("DISPLAY") + "\nWAYLAND_DISPLAY=" + env("WAYLAND_DISPLAY") +
         "\nQT_QPA_PLATFORM=" + env("QT_QPA_PLATFORM") + "\nXAUTHORITY=" + env("XAUTHORITY");
}

std::string judge_display();

}  // namespace

std::optional<std::string> known_display_problem() {
  if (g_window_shown.load()) return std::string{};
  const std::string settings = display_settings();
  FailedDisplay& failed = failed_display();
  std::lock_guard<std::mutex> lock(failed.mutex);
  if (failed.settings == settings && std::chrono::steady_clock::now() < failed.until) return failed.problem;
  return std::nullopt;
}

std::string display_problem() {
  if (auto known = known_display_problem()) return *known;
  const std::string settings = display_settings();
  FailedDisplay& failed = failed_display();
  std::string problem = judge_display();
  // Windows live in the helper program: without it none is shown, whatever the display.
  if (problem.empty() && probe_program().empty())
    problem = "no window can be shown without the helper program " + std::string(kProbeName) + " beside the library";
  if (!problem.empty()) {
    std::lock_guard<std::mutex> lock(failed.mutex);
    failed.settings = settings;
    failed.problem = problem;
    failed.until = std::chrono::steady_clock::now() + kRememberFailure;
  }
  return problem;
}

namespace {

void keep_display_lost(const std::string& problem) {
  g_window_shown.store(false);
  FailedDisplay& failed = failed_display();
  std::lock_guard<std::mutex> lock(failed.mutex);
  failed.settings = display_settings();
  failed.problem = problem;
  failed.until = std::chrono::steady_clock::now() + kRememberFailure;
}

std::string judge_display() {
  if (toolkit().rfind("QT", 0) != 0) {
    // Other toolkits (GTK) need a window system: a Wayland compositor (tried in the helper,
    // as the name alone says nothing), or an X display that answers.
    if (std::string wayland = env("WAYLAND_DISPLAY"); !wayland.empty())
      return run_probe("", std::nullopt) == Probe::Passed ? std::string{} : "cannot connect to Wayland display " + wayland;
    return x_problem().text;
  }
  // A list of platforms ("wayland;xcb") is judged as Qt judges it: the first entry that can
  // start is the one used. Qt moves past an entry that fails at once, but waits for ever on one
  // whose start does not come back: such an entry ends the list.
  std::string platforms = env("QT_QPA_PLATFORM");
  std::vector<std::string> problems;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = platforms.find(';', at);
    std::string entry = platforms.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!entry.empty() || problems.empty()) {
      Problem problem = qt_entry_problem(entry);
      if (problem.text.empty()) return {};
      if (std::find(problems.begin(), problems.end(), problem.text) == problems.end()) problems.push_back(problem.text);
      if (problem.blocks) break;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
  return text;
}

}  // namespace

void require_display() {
  std::string problem = display_problem();
  if (!problem.empty()) throw RuntimeError("No display available: " + problem);
}

void note_window_shown() noexcept { g_window_shown.store(true); }

namespace {

// Set at shutdown: a wait on the window host is cut to kHostEndWait.
std::atomic<bool> g_hosts_end{false};
// Longest silence of a working host: its ticks follow the display server's answers, so a loaded
// machine's late tick is not taken for a frozen server.
constexpr std::chrono::milliseconds kHostAnswerWait{2500};
constexpr std::chrono::milliseconds kHostStartWait{5000};   // ... before its first answer
constexpr std::chrono::milliseconds kHostEndWait{400};      // ... once the process is ending
constexpr std::chrono::milliseconds kCancelPoll{20};

// The window host of this process (the helper program's `window` mode, window_wire.hpp), on the
// GUI thread only; a host that ends or stays silent past kHostAnswerWait is killed: DisplayLost.
class WindowHost {
 public:
  std::uint64_t epoch() const { return epoch_; }

  wire::Reply request(wire::Request r, const std::string& name, const Shown* picture = nullptr,
                      const std::atomic<bool>* cancel = nullptr) {
    const bool closing = r.op == wire::kClose || r.op == wire::kCloseAll;
    if (closing && pid_ < 0) return {};  // nothing to close: no process is started for it
    if (!closing) return exchange(r, name, picture, cancel);
    try {
      return exchange(r, name, nullptr, nullptr);
    } catch (const DisplayLost&) {  // the window went with its process: closed all the same
      return {};
    }
  }

  // Closes the windows and ends the host: a bounded wait, then the process is killed.
  void end() noexcept {
    if (pid_ < 0) return;
    try {
      request(wire::Request{wire::kCloseAll}, {});
    } catch (...) {
    }
    if (pid_ < 0) return;
    ::close(fd_);  // the host ends at the end of its channel
    fd_ = -1;
    reap(kHostEndWait);
  }

 private:
  wire::Reply exchange(wire::Request r, const std::string& name, const Shown* picture,
                       const std::atomic<bool>* cancel) {
    if (name.size() > wire::kMaxName) throw ValueError("window name longer than " + std::to_string(wire::kMaxName) + " bytes");
    if (pid_ < 0) {
      // A display found lost is not tried again (a new host would wait out its start bound on
      // a frozen server) while that is kept: the call is told at once.
      if (auto known = known_display_problem(); known && !known->empty()) throw DisplayLost("Display lost: " + *known);
      start();
    }
    int give = -1;
    if (picture) give = place(*picture, r);
    r.name_size = static_cast<std::uint32_t>(name.size());
    std::vector<char> packet(sizeof r + name.size());
    std::memcpy(packet.data(), &r, sizeof r);
    std::memcpy(packet.data() + sizeof r, name.data(), name.size());
    if (!send_packet(packet, give)) lose(ended_text());
    if (give >= 0) picture_sent_ = true;
    return answer(cancel);
  }

  void start() {
    const std::string program = probe_program();
    if (program.empty())
      throw RuntimeError("No display available: no window can be shown without the helper program " +
                         std::string(kProbeName) + " beside the library");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw OSError(errno);
    pair[1] = move_at_or_above(pair[1], wire::kHostFd + 1);  // to go to its descriptor 3
    if (pair[1] < 0) {
      int e = errno;
      ::close(pair[0]);
      throw OSError(e);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    pid_t pid = -1;
    const int failed = spawn_helper(program, "window", {{pair[1], wire::kHostFd}}, defaults, pid);
    ::close(pair[1]);
    if (failed != 0) {
      ::close(pair[0]);
      throw RuntimeError("No display available: the helper program " + program + " cannot start: " +
                         OSError::strerror_text(failed));
    }
    pid_ = pid;
    fd_ = pair[0];
    answered_ = false;
    picture_sent_ = false;
  }

  // Copies the picture into the shared memory (a larger one made when it does not fit) and
  // fills in its shape; the descriptor to hand over with the request, or -1.
  int place(const Shown& p, wire::Request& r) {
    const std::size_t row = static_cast<std::size_t>(p.cols) * static_cast<std::size_t>(p.channels);
    const std::size_t need = p.rows > 0 ? static_cast<std::size_t>(p.rows) * row : 0;
    // A larger one when the picture does not fit; a smaller one when it fills less than a
    // quarter of a memory grown past the least size (one huge picture is not kept for ever).
    constexpr std::size_t kLeast = 1 << 20;
    if (need > shm_size_ || (shm_size_ > kLeast && need < shm_size_ / 4)) {
      std::size_t size = std::max<std::size_t>(need, kLeast);
      int fd = ::memfd_create("tarvik-window", MFD_CLOEXEC);
      if (fd < 0) throw OSError(errno);
      void* m = MAP_FAILED;
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
        m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        throw OSError(e);
      }
      drop_picture();
      shm_fd_ = fd;
      shm_ = static_cast<std::uint8_t*>(m);
      shm_size_ = size;
      picture_sent_ = false;
    }
    for (int y = 0; y < p.rows && row > 0; ++y)
      std::memcpy(shm_ + static_cast<std::size_t>(y) * row, p.data + static_cast<std::size_t>(y) * p.stride, row);
    r.rows = p.rows;
    r.cols = p.cols;
    r.channels = p.channels;
    r.stride = row;
    return picture_sent_ || shm_fd_ < 0 ? -1 : shm_fd_;
  }

  void drop_picture() {
    if (shm_) ::munmap(shm_, shm_size_);
    if (shm_fd_ >= 0) ::close(shm_fd_);
    shm_ = nullptr;
    shm_size_ = 0;
    shm_fd_ = -1;
  }

  bool send_packet(const std::vector<char>& packet, int give) {
    // At most a request and a cancel are ever in flight: a full channel is a host that stopped.
    for (;;) {
      if (fd_passing::send(fd_, packet.data(), packet.size(), give, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  std::chrono::milliseconds silence_allowed() const {
    if (g_hosts_end.load()) return kHostEndWait;
    return answered_ ? kHostAnswerWait : kHostStartWait;
  }

  // Waits for the reply, the host's "alive" ticks restarting the bound; `cancel` set, or the
  // process's end, makes the host end its wait for a key (its reply then comes at once).
  wire::Reply answer(const std::atomic<bool>* cancel) {
    auto last = WaitClock::now();  // the host's last sign of life
    bool cancelled = false;
    for (;;) {
      // Recomputed each turn: the process's end shortens the wait already under way.
      const auto deadline = last + silence_allowed();
      // The caller left, or the process is ending (a daemon thread's wait for a key must not
      // hold the exit): the host ends its wait.
      if (!cancelled && ((cancel && cancel->load()) || g_hosts_end.load())) {
        cancelled = true;
        std::vector<char> packet(sizeof(wire::Request));
        wire::Request c{wire::kCancel};
        std::memcpy(packet.data(), &c, sizeof c);
        if (!send_packet(packet, -1)) lose(ended_text());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaitClock::now());
      if (left.count() <= 0) lose("the display server stopped answering (no reply from the window process within " +
                                  std::to_string(silence_allowed().count()) + " ms)");
      if (!cancelled) left = std::min(left, kCancelPoll);
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
      if (ready < 0 && errno != EINTR) lose(ended_text());
      if (ready <= 0) continue;
      std::array<char, sizeof(wire::Reply) + wire::kMaxText> buf{};
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(wire::Reply))) lose(ended_text());
      wire::Reply reply;
      std::memcpy(&reply, buf.data(), sizeof reply);
      if (reply.text_size > wire::kMaxText || sizeof reply + reply.text_size != static_cast<std::size_t>(n))
        lose("the window process sent a malformed reply");
      answered_ = true;
      last = WaitClock::now();
      if (reply.kind == wire::kAlive) continue;
      if (reply.kind == wire::kFailed) throw RuntimeError(std::string(buf.data() + sizeof reply, reply.text_size));
      return reply;
    }
  }

  // Why the channel ended: the host's exit, as far as it can be told now.
  std::string ended_text() {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    for (int i = 0; done == 0 && i < 20; ++i) {  // it is ending: a moment to learn how
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done = ::waitpid(pid_, &status, WNOHANG);
    }
    std::string how = "the window process ended";
    if (done == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) how += " with status " + std::to_string(WEXITSTATUS(status));
      else if (WIFSIGNALED(status)) how += " by signal " + std::to_string(WTERMSIG(status));
    }
    return "the display server went away (" + how + ")";
  }

  // Waits for the host's end at most `limit`, then kills it; always reaped.
  void reap(std::chrono::milliseconds limit) noexcept {
    if (pid_ > 0 && !reaped_) {
      int status = 0;
      auto give_up = WaitClock::now() + limit;
      pid_t done = 0;
      while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && WaitClock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = -1;
    reaped_ = false;
    picture_sent_ = false;
  }

  [[noreturn]] void lose(const std::string& why);

  const std::uint64_t epoch_ = process_epoch();
  pid_t pid_ = -1;
  int fd_ = -1;
  bool answered_ = false;
  bool reaped_ = false;
  bool picture_sent_ = false;
  int shm_fd_ = -1;
  std::uint8_t* shm_ = nullptr;
  std::size_t shm_size_ = 0;
};

WindowHost& host() {
  static std::atomic<WindowHost*> current{nullptr};
  return this_process(current, [](WindowHost*) { return new WindowHost; });
}

// The display is kept unusable for a while, under its settings: a stage asked for every frame
// is answered at once, and no new host is started for each frame.
void keep_display_lost(const std::string& problem);

void WindowHost::lose(const std::string& why) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  reap(std::chrono::milliseconds(0));
  keep_display_lost(why);
  throw DisplayLost("Display lost: " + why);
}

}  // namespace

GuiThread& GuiThread::instance() {
  static std::atomic<GuiThread*> current{nullptr};
  return this_process(current, [](GuiThread* parents) {
    (void)parents;  // the toolkit never ran in this process: a child starts a host of its own
    return new GuiThread;
  });
}

void GuiThread::shutdown() {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  if (queue_.shut_down()) return;
  if (!used_.load()) {  // no worker was started
    queue_.shutdown();
    return;
  }
  // The window host (a process of its own) closes its windows and ends, within a bound. A
  // host of an ancestor process is never touched: host() is this process's.
  g_hosts_end.store(true);
  queue_.post([] { host().end(); });
  // Every wait of the thread on the host is bounded; should one still not come back, the thread
  // is left behind after a short wait, and the process ends without it.
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> last = reached->get_future();
  queue_.post([reached] { reached->set_value(); });
  if (last.wait_for(kExitWait) == std::future_status::ready) {
    queue_.shutdown();
    return;
  }
  queue_.close();
  diag::library_error_line("tarvik-gui: the window thread does not answer; it is left behind");
}

namespace {

static_assert(kWindowFullscreen == cv::WND_PROP_FULLSCREEN && kWindowAutosize == cv::WND_PROP_AUTOSIZE &&
              kWindowVisible == cv::WND_PROP_VISIBLE);

// Runs fn on the GUI thread (at once when already there), OpenCV's failures as RuntimeError;
// the future gives its result.
template <class F>
auto run(F fn) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto guarded = [fn = std::move(fn)]() mutable -> R { return with_opencv(fn); };
  GuiThread& gui = GuiThread::instance();
  if (!gui.on_thread()) return gui.submit(std::move(guarded));
  std::packaged_task<R()> task(std::move(guarded));
  std::future<R> result = task.get_future();
  task();
  return result;
}

// The display checks of the Python faces: on a worker of their own, so a caller waits for the
// answer (a few seconds at most) with the GIL released, whatever the GUI thread is doing.
WorkQueue& checks() {
  struct Checks {
    std::uint64_t epoch_ = process_epoch();
    std::uint64_t epoch() const { return epoch_; }
    WorkQueue queue{"tarvik-display", 1};
  };
  static std::atomic<Checks*> current{nullptr};
  return this_process(current, [](Checks*) { return new Checks; }).queue;
}

// Ends the check worker at exit: a check ends soon once g_probes_end is set, but one that does
// not is left behind after a short wait (never joined), as the GUI thread is.
void end_checks() {
  WorkQueue& queue = checks();
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> last = reached->get_future();
  try {
    queue.post([reached] { reached->set_value(); });
  } catch (const std::exception&) {  // ended already
    return;
  }
  if (last.wait_for(kExitWait) == std::future_status::ready) {
    queue.shutdown();
    return;
  }
  queue.close();
  diag::library_error_line("tarvik-display: a display check does not end; its thread is left behind");
}

class Windows final : public Gui {
 public:
  std::string display_problem() override { return gui::display_problem(); }
  std::future<std::string> check_display() override {
    if (auto known = known_display_problem()) {
      std::promise<std::string> settled;
      settled.set_value(*known);
      return settled.get_future();
    }
    auto task = std::make_shared<std::packaged_task<std::string()>>([] { return gui::display_problem(); });
    std::future<std::string> result = task->get_future();
    checks().post([task] { (*task)(); });
    return result;
  }
  void require_display() override { gui::require_display(); }
  std::string toolkit() override { return gui::toolkit(); }

  std::future<void> open_window(std::string name, bool fullscreen) override {
    return run([name = std::move(name), fullscreen] {
      gui::open_window(name, fullscreen ? WindowMode::Fullscreen : WindowMode::Autosize);
    });
  }

  std::future<void> set_fullscreen(std::string name, bool on) override {
    return run([name = std::move(name), on] { host().request(wire::Request{wire::kFullscreen, on ? 1 : 0}, name); });
  }

  std::future<int> show(std::string name, Image image, int wait_ms,
                        std::shared_ptr<const std::atomic<bool>> cancel) override {
    return run([name = std::move(name), image = std::move(image), wait_ms, cancel = std::move(cancel)] {
      const ImageView v = image.view();
      Shown shown{v.data, v.rows, v.cols, v.channels, static_cast<std::size_t>(v.cols) * static_cast<std::size_t>(v.channels)};
      return gui::show(name, shown, wait_ms, cancel.get());
    });
  }

  std::future<void> close_window(std::string name) override {
    return run([name = std::move(name)] { host().request(wire::Request{wire::kClose}, name); });
  }

  std::future<double> window_property(std::string name, int property) override {
    return run([name = std::move(name), property] {
      return host().request(wire::Request{wire::kProperty, property}, name).value;
    });
  }

  bool shut_down() const override { return GuiThread::instance().shut_down(); }
  void ending() override { g_hosts_end.store(true); }
  void shutdown() override {
    g_probes_end.store(true);
    end_checks();
    GuiThread::instance().shutdown();
  }
};

}  // namespace

void open_window(const std::string& name, WindowMode mode) {
  const std::int32_t m = mode == WindowMode::Fullscreen ? wire::kModeFullscreen
                         : mode == WindowMode::Normal   ? wire::kModeNormal
                                                        : wire::kModeAutosize;
  host().request(wire::Request{wire::kOpen, m}, name);
  note_window_shown();
}

int show(const std::string& name, const Shown& picture, int wait_ms, const std::atomic<bool>* cancel) {
  int key = host().request(wire::Request{wire::kShow, wait_ms}, name, &picture, cancel).key;
  note_window_shown();
  return key;
}

void close_all_windows() { host().request(wire::Request{wire::kCloseAll}, {}); }

Gui& windows() {
  static Windows w;
  return w;
}

}  // namespace tarvik::video::gui
