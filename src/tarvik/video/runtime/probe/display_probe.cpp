// tarvik-display-probe: starts OpenCV's window toolkit on the platform that the environment
// names, opens and closes one window, and exits 0. A toolkit that cannot start may end the
// process instead (Qt aborts when its platform plugin is missing or cannot connect), which is
// why the video runtime asks this program rather than trying in its own process.
#include <opencv2/highgui.hpp>

int main() {
  try {
    cv::namedWindow("probe", cv::WINDOW_AUTOSIZE);
    cv::destroyAllWindows();
  } catch (...) {
    return 2;
  }
  return 0;
}
