// tarvik-display-probe: without an argument starts the window toolkit and opens one window; `x11`
// only connects to DISPLAY's server; `window <parent pid>` is the window host driven through
// descriptor 3 (runtime/window_wire.hpp). The verdicts go to descriptor 3; docs/dev/video.md.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "tarvik/system/helpers/fd_passing.hpp"
#include "tarvik/video/runtime/window_wire.hpp"

namespace {

namespace wire = tarvik::video::wire;

int x11_answers() {
  void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return 0;  // no X library: the name is taken on trust
  using Open = void* (*)(const char*);
  using Close = int (*)(void*);
  auto open = reinterpret_cast<Open>(dlsym(lib, "XOpenDisplay"));
  auto close = reinterpret_cast<Close>(dlsym(lib, "XCloseDisplay"));
  if (!open || !close) return 0;
  void* d = open(nullptr);
  if (!d) return 1;
  close(d);
  return 0;
}

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

bool send_reply(const wire::Reply& reply, const std::string& text) {
  std::array<char, sizeof(wire::Reply) + wire::kMaxText> packet{};
  wire::Reply r = reply;
  r.text_size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), wire::kMaxText));
  std::memcpy(packet.data(), &r, sizeof r);
  std::memcpy(packet.data() + sizeof r, text.data(), r.text_size);
  for (;;) {  // one packet: a tick and a reply from two threads never mix
    ssize_t n = ::send(wire::kHostFd, packet.data(), sizeof r + r.text_size, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// What the watchdog reads of the main thread: whether a request is being handled, and when the
// main thread last showed progress of its own (a request taken, a turn of a key wait).
struct Progress {
  std::atomic<bool> busy{false};
  std::atomic<std::int64_t> stamp{0};
  void mark() { stamp.store(now_ms()); }
};

// The X server's own answer, on a connection of the watchdog's (xcb, loaded at run time as
// the toolkit loads it): a GetInputFocus round trip. A frozen server leaves the round trip
// waiting, which is the point: no answer, no "alive".
class XPing {
 public:
  // Connects when the toolkit draws on X here; false when it does not (another platform).
  bool open() {
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return false;
    const bool x = platform && *platform ? std::strncmp(platform, "xcb", 3) == 0 : !(wayland && *wayland);
    if (!x) return false;
    lib_ = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!lib_) return false;
    connect_ = reinterpret_cast<Connect>(dlsym(lib_, "xcb_connect"));
    has_error_ = reinterpret_cast<HasError>(dlsym(lib_, "xcb_connection_has_error"));
    ask_ = reinterpret_cast<Ask>(dlsym(lib_, "xcb_get_input_focus"));
    answer_ = reinterpret_cast<Answer>(dlsym(lib_, "xcb_get_input_focus_reply"));
    return connect_ && has_error_ && ask_ && answer_;
  }

  // One round trip (the first call connects); false once the connection has failed.
  bool ping() {
    if (!c_) {
      c_ = connect_(nullptr, nullptr);
      if (!c_) return false;
    }
    if (has_error_(c_)) return false;
    void* error = nullptr;
    void* reply = answer_(c_, ask_(c_), &error);
    std::free(error);
    if (!reply) return false;
    std::free(reply);
    return true;
  }

 private:
  struct Cookie {
    unsigned int sequence;
  };
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Ask = Cookie (*)(void*);
  using Answer = void* (*)(void*, Cookie, void**);
  void* lib_ = nullptr;
  void* c_ = nullptr;
  Connect connect_ = nullptr;
  HasError has_error_ = nullptr;
  Ask ask_ = nullptr;
  Answer answer_ = nullptr;
};

// A main thread that has shown no progress for this long while the server still answers (a
// toolkit start over a slow link takes tens of seconds) is
// stuck of its own: no more "alive", so the caller's bound ends the wait.
constexpr std::int64_t kStuckMs = 120000;

// Says "alive" every wire::kAliveEvery while a request is handled: after each answer of the X
// server when the toolkit draws on X, else while the main thread turns a key wait (another
// platform's server cannot be asked). Never returns; the process ends around it.
[[noreturn]] void watchdog(Progress& progress) {
  XPing x;
  const bool pinged = x.open();
  bool answering = true;
  for (;;) {
    const auto next = Clock::now() + wire::kAliveEvery;
    if (pinged) answering = answering && x.ping();  // a broken connection stays broken
    const std::int64_t quiet = now_ms() - progress.stamp.load();
    const bool alive = pinged ? answering && quiet < kStuckMs : quiet < 2 * wire::kAliveEvery.count();
    if (alive && progress.busy.load()) {
      wire::Reply tick;
      tick.kind = wire::kAlive;
      send_reply(tick, {});
    }
    std::this_thread::sleep_until(next);
  }
}

// The window host's state: the shared picture, a key typed while no call waited.
class Host {
 public:
  explicit Host(Progress& progress) : progress_(progress) {}

  int run() {
    for (;;) {
      pollfd p{wire::kHostFd, POLLIN, 0};
      // From the first window on, the toolkit's events are handled every kIdleTurnMs while no
      // request waits (a window is painted and taken down without waiting for the next call);
      // a request is taken at once, not after a turn's wait.
      int ready = ::poll(&p, 1, windows_ ? kIdleTurnMs - 1 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        turn(1);
        continue;
      }
      if (!receive()) return 0;
    }
  }

 private:
  static constexpr int kIdleTurnMs = 10;

  // One request; false at the end of the channel (or a broken one).
  bool receive() {
    std::array<char, sizeof(wire::Request) + wire::kMaxName> packet{};
    const tarvik::fd_passing::Received got =
        tarvik::fd_passing::receive(wire::kHostFd, packet.data(), packet.size(), 0);
    const ssize_t n = got.size;
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    if (got.fd >= 0) take_picture_file(got.fd);
    if (got.truncated || static_cast<std::size_t>(n) < sizeof(wire::Request)) return false;
    wire::Request r;
    std::memcpy(&r, packet.data(), sizeof r);
    if (r.name_size > wire::kMaxName || sizeof r + r.name_size != static_cast<std::size_t>(n)) return false;
    std::string name(packet.data() + sizeof r, r.name_size);
    if (r.op == wire::kCancel) return true;  // a wait that had ended already
    wire::Reply reply;
    std::string text;
    progress_.mark();
    progress_.busy.store(true);
    try {
      handle(r, name, reply);
    } catch (const cv::Exception& e) {
      reply.kind = wire::kFailed;
      text = e.what();
    } catch (const std::exception& e) {
      reply.kind = wire::kFailed;
      text = e.what();
    }
    progress_.busy.store(false);
    return send_reply(reply, text);
  }

  void handle(const wire::Request& r, const std::string& name, wire::Reply& reply) {
    switch (r.op) {
      case wire::kOpen:
        if (r.arg == wire::kModeFullscreen) {
          cv::namedWindow(name, cv::WINDOW_NORMAL);
          cv::setWindowProperty(name, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
        } else {
          cv::namedWindow(name, r.arg == wire::kModeNormal ? cv::WINDOW_NORMAL : cv::WINDOW_AUTOSIZE);
        }
        windows_ = true;
        return;
      case wire::kFullscreen:
        cv::setWindowProperty(name, cv::WND_PROP_FULLSCREEN, r.arg != 0 ? cv::WINDOW_FULLSCREEN : cv::WINDOW_NORMAL);
        return;
      case wire::kShow:
        reply.key = show(r, name);
        return;
      case wire::kClose:
        cv::destroyWindow(name);
        cv::waitKey(1);  // lets the toolkit take the window down
        return;
      case wire::kCloseAll:
        if (windows_) {
          cv::destroyAllWindows();
          cv::waitKey(1);
        }
        return;
      case wire::kProperty:
        reply.value = cv::getWindowProperty(name, r.arg);
        return;
      default:
        throw std::runtime_error("unknown window request " + std::to_string(r.op));
    }
  }

  // Shows the shared picture, then lets the toolkit run and waits for a key: at most wait_ms,
  // or (wait_ms <= 0) until a key or the next request (a kCancel) comes. Each turn marks
  // progress for the watchdog.
  int show(const wire::Request& r, const std::string& name) {
    if (r.rows < 0 || r.cols < 0 || r.channels < 1 || r.channels > 4) throw std::runtime_error("bad picture shape");
    const std::uint64_t row = static_cast<std::uint64_t>(r.cols) * static_cast<std::uint64_t>(r.channels);
    if (r.rows > 0 && r.cols > 0 &&
        (!picture_ || r.stride < row || r.stride > picture_size_ ||
         (static_cast<std::uint64_t>(r.rows) - 1) * r.stride + row > picture_size_))
      throw std::runtime_error("the picture does not fit its shared memory");
    cv::Mat image = r.rows > 0 && r.cols > 0
                        ? cv::Mat(r.rows, r.cols, CV_8UC(r.channels), picture_, static_cast<std::size_t>(r.stride))
                        : cv::Mat();
    cv::imshow(name, image);
    windows_ = true;
    if (idle_key_ != -1) return std::exchange(idle_key_, -1);
    const auto start = Clock::now();
    for (bool first = true;; first = false) {
      int slice = 20;
      if (r.arg > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + std::chrono::milliseconds(r.arg) -
                                                                          Clock::now()).count();
        if (left <= 0 && !first) return -1;
        slice = static_cast<int>(std::clamp<long long>(left, 1, slice));
      }
      int key = cv::waitKey(slice);
      if (key != -1) return key;
      pollfd p{wire::kHostFd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return -1;  // the caller went on (a kCancel, or its end)
      progress_.mark();
    }
  }

  void turn(int ms) {
    try {
      int key = cv::waitKey(ms);
      if (key != -1) idle_key_ = key;
    } catch (...) {
    }
  }

  void take_picture_file(int fd) {
    if (picture_) ::munmap(picture_, picture_size_);
    picture_ = nullptr;
    picture_size_ = 0;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        picture_ = static_cast<std::uint8_t*>(p);
        picture_size_ = static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::close(fd);
  }

  Progress& progress_;
  bool windows_ = false;
  int idle_key_ = -1;
  std::uint8_t* picture_ = nullptr;
  std::uint64_t picture_size_ = 0;
};

int window_host(const char* parent) {
  // Dies with the process that started it; one that has already gone leaves nothing to serve.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char* end = nullptr;
  long expected = std::strtol(parent, &end, 10);
  if (end == parent || *end != '\0' || ::getppid() != static_cast<pid_t>(expected)) return 0;
  // The terminal's Ctrl-C is the caller's to handle, not a reason for the window to go.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  static Progress progress;  // outlives the watchdog, which is never joined
  std::thread(watchdog, std::ref(progress)).detach();
  int status = Host(progress).run();
  // The channel has ended: the windows go with the process, without the toolkit's exit work
  // (which could wait on a display server that stopped answering).
  std::_Exit(status);
}

}  // namespace

namespace {
// The verdict on descriptor 3 when the caller gave a pipe there: one byte, 'y' for a display
// that works. The caller judges by it, not by the exit status, which it may never see (a program
// that ignores SIGCHLD has its children reaped by the kernel).
int say(int status) {
  struct stat st {};
  if (::fstat(wire::kHostFd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const char verdict = status == 0 ? 'y' : 'n';
    while (::write(wire::kHostFd, &verdict, 1) < 0 && errno == EINTR) {
    }
  }
  return status;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "x11") == 0) return say(x11_answers());
  if (argc > 2 && std::strcmp(argv[1], "window") == 0) return window_host(argv[2]);
  try {
    cv::namedWindow("probe", cv::WINDOW_AUTOSIZE);
    cv::destroyAllWindows();
  } catch (...) {
    return say(2);
  }
  return say(0);
}
