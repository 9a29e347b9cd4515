// tarvik-display-probe: starts OpenCV's window toolkit on the platform that the environment
// names, opens and closes one window, and exits 0. A toolkit that cannot start may end the
// process instead (Qt aborts when its platform plugin is missing or cannot connect), which is
// why the video runtime asks this program rather than trying in its own process.
//
// `tarvik-display-probe x11`: only connects to the X server that DISPLAY names (exit 0 when it
// answers, 1 when it refuses). A server that accepts and never answers leaves this program
// waiting, never the caller's process: the caller gives up on it after a bounded wait.
#include <dlfcn.h>

#include <cstring>

#include <opencv2/highgui.hpp>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "x11") == 0) return x11_answers();
  try {
    cv::namedWindow("probe", cv::WINDOW_AUTOSIZE);
    cv::destroyAllWindows();
  } catch (...) {
    return 2;
  }
  return 0;
}
