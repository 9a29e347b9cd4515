// The library's one GUI thread, as code inside the video runtime uses it: every window call runs
// on it and is carried out by the window host, a process of its own (docs/dev/video.md).
//
//   gui::require_display();                                   // RuntimeError with the reason
//   int key = gui::call([&] { return gui::show(name, picture, 1, nullptr); });
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/work_queue.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::video::gui {

// Why no window can be opened now (no display named, or the named one does not answer), or
// an empty text when one can. Qt's screenless platforms ("offscreen", "minimal", ...) need
// no display; a list of platforms ("wayland;xcb") is judged by its first entry that can start.
// What may wait on a display server is asked in the helper program, given up after a few
// seconds: the call blocks that long at most. Once a window has been shown the answer is no
// longer looked up.
std::string display_problem();
// display_problem()'s answer when it needs no look: empty once a window was shown, the problem
// of a display found unusable while that is kept (kRememberFailure, the same settings).
std::optional<std::string> known_display_problem();
// OpenCV's window toolkit as its build reports it ("QT5", "GTK3", ..., "NONE").
std::string toolkit();
// Throws tarvik::RuntimeError("No display available: <reason>") when there is a problem.
void require_display();

class GuiThread {
 public:
  // The process's one GUI thread, started at the first task. A forked child has one of its
  // own, and its own window host (the parent's are left alone); never destroyed.
  static GuiThread& instance();

  // Queues fn to run on the GUI thread; its result or exception comes through the future.
  // After shutdown() the task is refused with tarvik::RuntimeError.
  template <class F>
  auto submit(F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    used_.store(true);
    queue_.post([task] { (*task)(); });
    return result;
  }

  bool on_thread() const { return queue_.on_worker(); }
  // Closes every window, ends the window host and the thread after the tasks queued so far
  // (a wait for a key under way ends). Final: later tasks are refused. Waits for the thread a
  // short while only: one that does not come back is left behind, never joined or destroyed.
  void shutdown();
  bool shut_down() const { return queue_.shut_down(); }

  std::uint64_t epoch() const { return epoch_; }

  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;
  ~GuiThread() { shutdown(); }

 private:
  GuiThread() = default;
  const std::uint64_t epoch_ = process_epoch();
  std::atomic<bool> used_{false};  // a task has reached the toolkit
  std::mutex shutdown_mutex_;
  WorkQueue queue_{"tarvik-gui", 1};
};

// Runs fn on the GUI thread and waits for its result; on the GUI thread itself, directly.
template <class F>
auto call(F fn) -> std::invoke_result_t<F&> {
  GuiThread& gui = GuiThread::instance();
  if (gui.on_thread()) return fn();
  return gui.submit(std::move(fn)).get();
}

// Records that a window has been shown: the display check is settled for the process.
void note_window_shown() noexcept;

// Window calls for code on the GUI thread (inside gui::call), carried out by the window host.
// A host whose display server went away or stopped answering (silent for a second) is ended:
// these throw DisplayLost, the display counts as unusable for a while (display_problem()), and
// a later window call starts a new host. The toolkit's own failures are RuntimeError.
enum class WindowMode { Autosize, Normal, Fullscreen };
struct Shown {  // a picture of rows x cols pixels of `channels` bytes, rows `stride` bytes apart
  const std::uint8_t* data = nullptr;
  int rows = 0, cols = 0, channels = 3;
  std::size_t stride = 0;
};
void open_window(const std::string& name, WindowMode mode);
// Shows the picture, lets the toolkit run and waits for a key: at most wait_ms, or (wait_ms <= 0)
// until a key comes or `cancel` is set. A key typed between two calls is given by the next one.
int show(const std::string& name, const Shown& picture, int wait_ms, const std::atomic<bool>* cancel);
void close_all_windows();

// The runtime's Gui (the windows of the Python faces) over this thread.
Gui& windows();

}  // namespace tarvik::video::gui
