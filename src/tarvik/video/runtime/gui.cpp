#include "tarvik/video/runtime/gui.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "tarvik/video/runtime/image_ops.hpp"

extern char** environ;

namespace tarvik::video::gui {

namespace {

std::atomic<bool> g_window_shown{false};
constexpr int kIdleTurnMs = 10;  // longest wait of a call that comes while the toolkit turns idle

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Qt's platform: the first entry of QT_QPA_PLATFORM, without its options.
std::string qt_platform() {
  std::string p = env("QT_QPA_PLATFORM");
  std::size_t end = p.find_first_of(";:");
  return end == std::string::npos ? p : p.substr(0, end);
}

// Asks the X server named by DISPLAY whether it answers. Without the X library the name is
// taken on trust.
bool x_display_answers() {
  void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return true;
  using Open = void* (*)(const char*);
  using Close = int (*)(void*);
  auto open = reinterpret_cast<Open>(dlsym(lib, "XOpenDisplay"));
  auto close = reinterpret_cast<Close>(dlsym(lib, "XCloseDisplay"));
  bool ok = true;
  if (open && close) {
    void* d = open(nullptr);
    ok = d != nullptr;
    if (d) close(d);
  }
  dlclose(lib);
  return ok;
}

// The helper program beside the library (or beside the program that links the runtime).
std::string probe_program() {
  static constexpr const char* kName = "tarvik-display-probe";
  auto beside = [](std::string path) -> std::string {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path = path.substr(0, slash + 1) + kName;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string{};
  };
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&probe_program), &info) != 0 && info.dli_fname)
    if (std::string p = beside(info.dli_fname); !p.empty()) return p;
  std::array<char, 4096> exe{};
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  return n > 0 ? beside(std::string(exe.data(), static_cast<std::size_t>(n))) : std::string{};
}

// Starts the window toolkit in the helper program, once per setting (`key`): Qt ends the
// process when a platform cannot start (no framebuffer, no EGL device, no such plugin, no
// compositor), and that must not be this one. A spawned program, not a fork: a fork of a
// threaded process may find a lock held forever. Empty when the toolkit started; else
// `problem`.
std::string probed_problem(const std::string& key, std::string problem) {
  static std::mutex mutex;
  static std::map<std::string, std::string> known;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = known.find(key); it != known.end()) return it->second;
  std::string program = probe_program();
  if (program.empty()) return problem;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return problem;  // not cached: the next check tries again
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {  // no answer: the platform counts as unusable
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) problem.clear();
  known.emplace(key, problem);
  return problem;
}

std::string qt_platform_problem(const std::string& platform) {
  return probed_problem("qt:" + platform, "Qt platform '" + platform + "' cannot start here");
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

std::string display_problem() {
  if (g_window_shown.load()) return {};
  if (toolkit().rfind("QT", 0) != 0) {
    // Other toolkits (GTK) need a window system: a Wayland compositor (tried in the helper,
    // as the name alone says nothing), or an X display that answers.
    if (std::string wayland = env("WAYLAND_DISPLAY"); !wayland.empty())
      return probed_problem("wayland:" + wayland, "cannot connect to Wayland display " + wayland);
    std::string display = env("DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    if (!x_display_answers()) return "cannot connect to X display " + display;
    return {};
  }
  // Screenless platforms start anywhere, and X11 where its server answers; any other one
  // (Wayland too: its plugin may be missing, its compositor gone) is tried in a helper first.
  static constexpr std::array<std::string_view, 3> kScreenless{"offscreen", "minimal", "vnc"};
  std::string platform = qt_platform();
  for (std::string_view p : kScreenless)
    if (platform == p) return {};
  if (platform.rfind("wayland", 0) == 0 && env("WAYLAND_DISPLAY").empty()) return "WAYLAND_DISPLAY is not set";
  if (!platform.empty() && platform != "xcb") return qt_platform_problem(platform);
  std::string display = env("DISPLAY");
  if (display.empty()) return "DISPLAY is not set";
  if (!x_display_answers()) return "cannot connect to X display " + display;
  return {};
}

void require_display() {
  std::string problem = display_problem();
  if (!problem.empty()) throw RuntimeError("No display available: " + problem);
}

void note_window_shown() noexcept {
  g_window_shown.store(true);
  GuiThread::instance().keep_toolkit_turning();
}

void GuiThread::keep_toolkit_turning() {
  if (turning_.exchange(true)) return;
  try {
    queue_.post([this] { idle_turn(); });
  } catch (const std::exception&) {  // shut down already
  }
}

int GuiThread::take_idle_key() { return idle_key_.exchange(-1); }

// One turn of the toolkit's event loop when no other work waits, then queued again behind
// whatever came meanwhile; ends with the queue.
void GuiThread::idle_turn() {
  if (queue_.waiting() == 0) {
    try {
      int key = cv::waitKey(kIdleTurnMs);
      if (key != -1) idle_key_.store(key);
    } catch (...) {
    }
  }
  try {
    queue_.post([this] { idle_turn(); });
  } catch (const std::exception&) {  // shut down: the turns end
  }
}

GuiThread& GuiThread::instance() {
  static GuiThread gui;
  return gui;
}

// Qt's pixmap cache, made on this thread when a window was first drawn, holds a timer of this
// thread: emptied here (which stops the timer), Qt's exit handlers can destroy it later from the
// main thread without complaint. Looked up in the loaded Qt, if any: nothing links Qt.
namespace {
void clear_qt_pixmap_cache() {
  static constexpr const char* kClear = "_ZN12QPixmapCache5clearEv";  // QPixmapCache::clear()
  for (const char* lib : {"libQt5Gui.so.5", "libQt6Gui.so.6"}) {
    void* handle = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) continue;
    auto clear = reinterpret_cast<void (*)()>(dlsym(handle, kClear));
    if (clear) clear();
    dlclose(handle);
    if (clear) return;
  }
}
}  // namespace

void GuiThread::shutdown() {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  if (queue_.shut_down()) return;
  // Only a toolkit that has shown a window is touched again: starting it now could fail hard.
  if (g_window_shown.load()) {
    queue_.post([] {
      try {
        cv::destroyAllWindows();
        cv::waitKey(1);  // lets the toolkit take the windows down
      } catch (...) {
      }
      if (toolkit().rfind("QT", 0) == 0) clear_qt_pixmap_cache();
    });
  }
  queue_.shutdown();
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

class Windows final : public Gui {
 public:
  std::string display_problem() override { return gui::display_problem(); }
  void require_display() override { gui::require_display(); }
  std::string toolkit() override { return gui::toolkit(); }

  std::future<void> open_window(std::string name, bool fullscreen) override {
    return run([name = std::move(name), fullscreen] {
      if (fullscreen) {
        cv::namedWindow(name, cv::WINDOW_NORMAL);
        cv::setWindowProperty(name, cv::WND_PROP_FULLSCREEN, cv::WINDOW_FULLSCREEN);
      } else {
        cv::namedWindow(name, cv::WINDOW_AUTOSIZE);
      }
      note_window_shown();
    });
  }

  std::future<void> set_fullscreen(std::string name, bool on) override {
    return run([name = std::move(name), on] {
      cv::setWindowProperty(name, cv::WND_PROP_FULLSCREEN, on ? cv::WINDOW_FULLSCREEN : cv::WINDOW_NORMAL);
    });
  }

  std::future<int> show(std::string name, Image image, int wait_ms,
                        std::shared_ptr<const std::atomic<bool>> cancel) override {
    return run([name = std::move(name), image = std::move(image), wait_ms, cancel = std::move(cancel)] {
      cv::imshow(name, mat(image.view()));
      note_window_shown();
      if (int key = GuiThread::instance().take_idle_key(); key != -1) return key;
      // The wait is cut into short polls, so a caller that leaves (Ctrl-C) frees the thread;
      // the toolkit gets at least one turn, or the picture might not be drawn.
      auto deadline = WaitClock::now() + std::chrono::milliseconds(wait_ms);
      for (bool first = true;; first = false) {
        long long slice = 20;
        if (wait_ms > 0) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
          if (left <= 0 && !first) return -1;
          slice = std::clamp<long long>(left, 1, slice);
        }
        int key = cv::waitKey(static_cast<int>(slice));
        if (key != -1) return key;
        if (cancel && cancel->load()) return -1;
      }
    });
  }

  std::future<void> close_window(std::string name) override {
    return run([name = std::move(name)] {
      cv::destroyWindow(name);
      cv::waitKey(1);  // lets the toolkit take the window down
    });
  }

  std::future<double> window_property(std::string name, int property) override {
    return run([name = std::move(name), property] { return cv::getWindowProperty(name, property); });
  }

  bool shut_down() const override { return GuiThread::instance().shut_down(); }
  void shutdown() override { GuiThread::instance().shutdown(); }
};

}  // namespace

Gui& windows() {
  static Windows w;
  return w;
}

}  // namespace tarvik::video::gui
