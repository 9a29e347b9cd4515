#include "tarvik/video/runtime/gui.hpp"

#include <dlfcn.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <array>
#include <cstdlib>
#include <string_view>

namespace tarvik::video::gui {

namespace {

std::atomic<bool> g_window_shown{false};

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
    // Other toolkits (GTK) need a window system: an X display that answers, or Wayland.
    if (!env("WAYLAND_DISPLAY").empty()) return {};
    std::string display = env("DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    if (!x_display_answers()) return "cannot connect to X display " + display;
    return {};
  }
  static constexpr std::array<std::string_view, 6> kScreenless{"offscreen", "minimal", "minimalegl",
                                                               "vnc",       "linuxfb", "eglfs"};
  std::string platform = qt_platform();
  for (std::string_view p : kScreenless)
    if (platform == p) return {};
  if (platform.rfind("wayland", 0) == 0)
    return env("WAYLAND_DISPLAY").empty() ? "WAYLAND_DISPLAY is not set" : std::string{};
  if (!platform.empty() && platform != "xcb") return {};
  std::string display = env("DISPLAY");
  if (display.empty()) return "DISPLAY is not set";
  if (!x_display_answers()) return "cannot connect to X display " + display;
  return {};
}

void require_display() {
  std::string problem = display_problem();
  if (!problem.empty()) throw RuntimeError("No display available: " + problem);
}

void note_window_shown() noexcept { g_window_shown.store(true); }

GuiThread& GuiThread::instance() {
  static GuiThread gui;
  return gui;
}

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
    });
  }
  queue_.shutdown();
}

}  // namespace tarvik::video::gui
