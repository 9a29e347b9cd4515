// tarvik.video.display: the preview window (VideoDisplay), its threaded form
// (VideoDisplayAsync) and the one-shot show_frame. Every window call goes through the video
// runtime's GUI thread; the callers wait for it with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "bind/ending/exit_registry.hpp"
#include "bind/image_py.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/video/latest_worker.hpp"
#include "tarvik/video/preview.hpp"
#include "tarvik/video/runtime.hpp"
#include "tarvik/video/runtime_py.hpp"
#include "tarvik/video/stage_py.hpp"

namespace py = pybind11;
namespace video = tarvik::video;
using tarvik::WaitClock;

namespace {

using tarvik::video::bind::read_clock;
using tarvik::video::bind::text_of;

// A window's name as UTF-8 text: ValueError naming the argument for text that UTF-8 cannot carry
// (a lone surrogate) or that a window's name cannot hold (a NUL would cut it).
std::string window_name_text(const py::handle& v) {
  py::str text(v);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    throw tarvik::ValueError("window_name must be text that UTF-8 can carry (it holds a lone surrogate)");
  }
  std::string name(p, static_cast<std::size_t>(n));
  if (name.find('\0') != std::string::npos)
    throw tarvik::ValueError("window_name must be text without a NUL character");
  return name;
}

// The picture of a frame to show, with storage of its own: the window shows 1, 3 or 4 channels.
video::Image shown_image(const py::object& frame, bool detections) {
  video::Image shown = tarvik::bind::owned_image(video::bind::frame_picture(frame, detections));
  if (shown.channels() == 2) throw tarvik::ValueError("frame.image must have 1, 3 or 4 channels, not 2");
  return shown;
}

// Waits for a GUI task with the GIL released, interruptibly; `cancel` (when given) is set
// when the caller leaves early, so a long task can end.
template <class R>
R await_gui(std::future<R> result, const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) {
  try {
    tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point end) {
      return result.wait_until(end) == std::future_status::ready;
    });
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    if (cancel) cancel->store(true);
    throw;
  }
  return result.get();
}

video::Gui& gui() { return video::bind::runtime().gui(); }

// The display check: it may wait on a display server (a few seconds at most, in a helper
// process), so the caller waits with the GIL released; Ctrl-C ends the wait.
std::string display_problem(video::Gui& g) { return await_gui(g.check_display()); }

void require_display(video::Gui& g) {
  std::string problem = display_problem(g);
  if (!problem.empty()) throw tarvik::RuntimeError("No display available: " + problem);
}


[[noreturn]] void raise_os_error(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// The overlay's data from a frame and the preview's settings.
video::Overlay overlay_of(const py::object& frame, bool show_fps, double fps, bool show_info, bool recording) {
  video::Overlay o;
  o.show_fps = show_fps;
  o.fps = fps;
  o.show_info = show_info;
  o.frame_number = text_of(frame.attr("frame_number"));
  o.recording = recording;
  py::object detections = frame.attr("detections");
  o.detection_count = py::len(detections);
  py::object format = py::module_::import("builtins").attr("format");
  for (py::handle d : detections) {
    if (o.captions.size() == video::kOverlayCaptions) break;
    py::object color = d.attr("color");
    o.captions.push_back({text_of(d.attr("label")) + ": " + format(d.attr("confidence"), ".2f").cast<std::string>(),
                          {py::float_(color[py::int_(0)]), py::float_(color[py::int_(1)]),
                           py::float_(color[py::int_(2)])}});
  }
  return o;
}

// ------------------------------------------------------------------------------------------

class PyVideoDisplay {
 public:
  py::object window_name, show_fps, show_detections, show_info, scale, fullscreen, on_key;
  py::object clock = py::none();  // tests: a callable giving seconds in place of the monotonic clock
  std::string screenshot_dir = ".";
  bool window_created = false;
  bool recording = false;
  std::future<std::string> check;  // a display check under way for the decode thread
  std::string told;                // the display problem last told
  bool lost = false;               // the display went away under the window: frames pass unshown
  std::atomic<bool> should_stop{false};
  video::FpsMeter meter;

  PyVideoDisplay(py::object name, py::object fps, py::object detections, py::object info, py::object scale_,
                 py::object full, py::object key)
      : window_name(std::move(name)),
        show_fps(std::move(fps)),
        show_detections(std::move(detections)),
        show_info(std::move(info)),
        scale(std::move(scale_)),
        fullscreen(std::move(full)),
        on_key(std::move(key)) {}

  ~PyVideoDisplay() {
    try {
      close_within(std::chrono::seconds(2));
    } catch (...) {
    }
  }

  std::string name() const { return window_name_text(window_name); }

  void create_window() {
    if (window_created) return;
    require_display(gui());
    await_gui(gui().open_window(name(), py::bool_(fullscreen)));
    window_created = true;
  }

  // On a receiver's decode thread: the window once the display check (started here, never
  // waited for) has found a display; false while the check is under way or when it found none,
  // which one line says (again only for another problem). A failure is kept by the check
  // itself, so later frames get its answer at once; once it has lapsed, a new check runs.
  bool window_without_waiting() {
    if (window_created) return true;
    if (!check.valid()) check = gui().check_display();
    if (check.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    std::string problem = check.get();
    if (!problem.empty()) {
      if (problem != told) {
        told = problem;
        tarvik::diag::line("VideoDisplay '" + name() + "': no window, the frames pass unshown: No display available: " +
                           problem);
      }
      return false;
    }
    told.clear();
    // The check has just found the display: the window is opened without asking again.
    try {
      await_gui(gui().open_window(name(), py::bool_(fullscreen)));
    } catch (const video::DisplayLost& e) {
      tell_lost(e, "no window");
      return false;
    }
    window_created = true;
    return true;
  }

  void update_fps() { meter.tick(read_clock(clock)); }

  py::object call(py::object frame) {
    video::Runtime& rt = video::bind::runtime();
    // After interpreter shutdown has ended the window thread, frames are passed on unshown.
    if (rt.gui().shut_down()) return frame;
    // Once the display has gone away, no thread waits for it again: the window comes back
    // when a later check finds a display.
    if (!video::bind::DeliveringFrames::here() && !lost) {
      try {
        create_window();
      } catch (const video::DisplayLost& e) {
        window_gone(e);
        return frame;
      }
    } else if (!window_without_waiting()) {
      return frame;
    }
    update_fps();
    video::Image shown = shown_image(frame, py::bool_(show_detections));
    video::Overlay o = overlay_of(frame, py::bool_(show_fps), meter.fps(), py::bool_(show_info), recording);
    double factor = py::float_(scale);
    {
      tarvik::bind::GilRelease nogil;
      rt.draw_overlay(shown.view(), o);
      if (factor != 1.0)
        shown = rt.resize(shown.view(), static_cast<int>(shown.cols() * factor), static_cast<int>(shown.rows() * factor));
    }
    int key = -1;
    try {
      key = await_gui(rt.gui().show(name(), std::move(shown), 1));
    } catch (const video::DisplayLost& e) {
      window_gone(e);
      return frame;
    }
    handle_key(key, frame);
    return frame;
  }

  // The window's process has ended (or the display is kept lost): one line, and the stream goes
  // on without the window; no thread waits for the display again until a check finds it.
  void window_gone(const video::DisplayLost& e) {
    window_created = false;
    lost = true;
    tell_lost(e, "the window is gone");
  }

  void tell_lost(const video::DisplayLost& e, const char* what) {
    told = std::string(e.what()).substr(std::string("Display lost: ").size());
    tarvik::diag::line("VideoDisplay '" + name() + "': " + what + ", the frames pass unshown: " + e.what());
  }

  py::object draw_overlay(py::array image, const py::object& frame) {
    video::ImageView view = tarvik::bind::image_view(image, true);
    video::bind::runtime().draw_overlay(
        view, overlay_of(frame, py::bool_(show_fps), meter.fps(), py::bool_(show_info), recording));
    return image;
  }

  void handle_key(int key, const py::object& frame) {
    if (key == -1) return;
    key &= 0xFF;
    switch (key) {
      case 113:
      case 27:
        should_stop.store(true);
        break;
      case 115:
        screenshot(frame);
        break;
      case 102: {
        fullscreen = py::bool_(!py::bool_(fullscreen));
        bool full = py::bool_(fullscreen);
        if (window_created) {
          try {
            await_gui(gui().set_fullscreen(name(), full));
          } catch (const video::DisplayLost& e) {
            window_gone(e);
          }
        }
        break;
      }
      case 100:
        show_detections = py::bool_(!py::bool_(show_detections));
        break;
      case 105:
        show_info = py::bool_(!py::bool_(show_info));
        break;
      default:
        break;
    }
    if (!on_key.is_none()) on_key(key);
  }

  // The frame's own picture, unannotated, as a JPEG file of its own; the line is printed only
  // once the file has been written.
  void screenshot(const py::object& frame) {
    std::string path = video::free_screenshot_path(screenshot_dir, video::local_stamp());
    py::array image = tarvik::bind::contiguous_image(frame.attr("image"));
    video::ImageView view = tarvik::bind::image_view(image, false);
    video::Runtime& rt = video::bind::runtime();
    bool ok = false;
    std::string why;
    {
      tarvik::bind::GilRelease nogil;
      ok = rt.write_image(path, view, why);
    }
    if (!ok) raise_os_error("Screenshot not saved to " + path + (why.empty() ? std::string{} : ": " + why));
    tarvik::diag::line("Screenshot saved: " + path);
  }

  void close() {
    if (!window_created) return;
    // After the interpreter's exit has shut the GUI thread down, its windows have gone with it.
    if (!gui().shut_down()) await_gui(gui().close_window(name()));
    window_created = false;
  }

  // close() for the destructor: a bounded wait, nothing raised.
  void close_within(std::chrono::milliseconds limit) {
    if (!window_created) return;
    window_created = false;
    video::Gui& g = gui();
    if (g.shut_down()) return;
    std::future<void> done = g.close_window(name());
    tarvik::bind::GilRelease nogil;
    done.wait_for(limit);
  }
};

// ------------------------------------------------------------------------------------------

class PyVideoDisplayAsync;
tarvik::bind::ExitRegistry<PyVideoDisplayAsync> g_async;

// Runs a VideoDisplay on a display thread of its own, fed through a one-frame slot.
class PyVideoDisplayAsync {
 public:
  explicit PyVideoDisplayAsync(py::object display) : display_(std::move(display)) { g_async.add(this); }
  ~PyVideoDisplayAsync() {
    g_async.remove(this);
    end_thread();
  }

  void start() {
    if (thread_set_) return;
    // A display thread that an earlier stop() gave up on ends before the next one begins, so
    // two loops never share the window.
    if (worker_.active()) {
      bool ended = tarvik::bind::wait_interruptibly(2.0, [&](WaitClock::time_point end) { return worker_.wait_ended(end); });
      if (!ended) throw tarvik::RuntimeError("the previous display thread is still showing a frame");
    }
    {
      tarvik::bind::GilRelease nogil;
      worker_.start();
    }
    thread_set_ = true;
  }

  void stop(double timeout) {
    worker_.ask_stop();
    if (thread_set_) {
      tarvik::bind::wait_interruptibly(std::max(0.0, timeout),
                                       [&](WaitClock::time_point end) { return worker_.wait_ended(end); });
      thread_set_ = false;
    }
    display_.attr("close")();
  }

  void update(py::object frame) {
    if (frame.is_none()) frame = py::object();
    worker_.put(frame);  // no reference count changes under its lock
    // `frame` now holds the replaced frame, released here with the GIL.
  }

  py::object display() const { return display_; }
  bool thread_set() const { return thread_set_; }
  bool loop_active() const { return worker_.active(); }
  bool pending() const { return worker_.pending(); }

  // Interpreter exit and destruction: ends the loop and waits for it (GIL released).
  void end_thread() {
    tarvik::bind::GilRelease nogil;
    worker_.end();
  }

 private:
  // On the display thread: one frame shown, released with the GIL; false ends the loop.
  bool show(py::object& frame) {
    tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
    if (!gil) {
      frame.release();  // the interpreter is ending: the frame goes with it
      return false;
    }
    bool stop_asked = false;
    try {
      display_(frame);
      stop_asked = py::bool_(display_.attr("should_stop"));
    } catch (py::error_already_set& e) {
      tarvik::diag::error_line(std::string("VideoDisplayAsync: display thread ended: ") + e.what());
      stop_asked = true;
    }
    frame = py::object();
    return !stop_asked;
  }

  py::object display_;
  bool thread_set_ = false;
  video::LatestWorker<py::object> worker_{"video-display", [this](py::object& frame) { return show(frame); }};
};

// ------------------------------------------------------------------------------------------

int show_frame(py::object frame, py::object window_name, int wait_key, bool show_detections) {
  const std::string name = window_name_text(window_name);
  video::Gui& g = gui();
  require_display(g);
  video::Image image = shown_image(frame, show_detections);
  // Set when the caller leaves early (Ctrl-C), so the wait for a key ends and frees the thread.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  return await_gui(g.show(name, std::move(image), wait_key, cancel), cancel);
}

}  // namespace

TARVIK_PY_MODULE(video_display, "tarvik.video.display", m) {
  // The windows need OpenCV: without the runtime, loading fails with ImportError.
  video::bind::runtime();
  py::module_::import("numpy");
  py::module_ types = py::module_::import("tarvik.video.types");
  m.attr("Frame") = types.attr("Frame");

  py::class_<PyVideoDisplay>(m, "VideoDisplay", "Preview window: a frame stage that shows each frame it is given.")
      .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object>(),
           py::arg("window_name") = "Drone Video", py::arg("show_fps") = true, py::arg("show_detections") = true,
           py::arg("show_info") = true, py::arg("scale") = 1.0, py::arg("fullscreen") = false,
           py::arg("on_key") = py::none())
      .def_readwrite("window_name", &PyVideoDisplay::window_name)
      .def_readwrite("show_fps", &PyVideoDisplay::show_fps)
      .def_readwrite("show_detections", &PyVideoDisplay::show_detections)
      .def_readwrite("show_info", &PyVideoDisplay::show_info)
      .def_readwrite("scale", &PyVideoDisplay::scale)
      .def_readwrite("fullscreen", &PyVideoDisplay::fullscreen)
      .def_readwrite("on_key", &PyVideoDisplay::on_key)
      .def_readwrite("_clock", &PyVideoDisplay::clock)
      .def_readonly("_screenshot_dir", &PyVideoDisplay::screenshot_dir)
      .def_readonly("_window_created", &PyVideoDisplay::window_created)
      .def_readwrite("_recording", &PyVideoDisplay::recording)
      .def_property_readonly("_should_stop", [](PyVideoDisplay& d) { return d.should_stop.load(); })
      .def_property_readonly("_fps", [](PyVideoDisplay& d) { return d.meter.fps(); })
      .def_property_readonly("_fps_times",
                             [](PyVideoDisplay& d) { return py::cast(std::vector<double>(d.meter.times().begin(), d.meter.times().end())); })
      .def("__call__", &PyVideoDisplay::call, py::arg("frame"))
      .def_property_readonly("fps", [](PyVideoDisplay& d) { return d.meter.fps(); })
      .def_property_readonly("should_stop", [](PyVideoDisplay& d) { return d.should_stop.load(); })
      .def("set_recording", [](PyVideoDisplay& d, bool on) { d.recording = on; }, py::arg("recording"))
      .def("close", &PyVideoDisplay::close)
      .def("_create_window", &PyVideoDisplay::create_window)
      .def("_update_fps", &PyVideoDisplay::update_fps)
      .def("_draw_overlay", &PyVideoDisplay::draw_overlay, py::arg("image"), py::arg("frame"))
      .def("_handle_key", &PyVideoDisplay::handle_key, py::arg("key"), py::arg("frame"));

  py::object display_cls = m.attr("VideoDisplay");
  py::class_<PyVideoDisplayAsync>(m, "VideoDisplayAsync",
                                  "Preview window on a display thread of its own, fed the newest frame.")
      .def(py::init([display_cls](py::args args, py::kwargs options) {
        if (args.size() > 0)
          throw tarvik::TypeError("VideoDisplayAsync() takes no positional arguments but " +
                                  std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
        return std::make_unique<PyVideoDisplayAsync>(display_cls(**options));
      }))
      .def("start", &PyVideoDisplayAsync::start)
      .def("stop", &PyVideoDisplayAsync::stop, py::arg("timeout") = 2.0)
      .def("update", &PyVideoDisplayAsync::update, py::arg("frame"))
      .def_property_readonly("should_stop",
                             [](PyVideoDisplayAsync& a) { return py::bool_(a.display().attr("should_stop")); })
      .def_property_readonly("_display", &PyVideoDisplayAsync::display)
      .def_property_readonly("_thread_set", &PyVideoDisplayAsync::thread_set)
      .def_property_readonly("_thread_alive", &PyVideoDisplayAsync::loop_active)
      .def_property_readonly("_frame_pending", &PyVideoDisplayAsync::pending);

  m.def("show_frame", &show_frame, py::arg("frame"), py::arg("window_name") = "Frame", py::arg("wait_key") = 0,
        py::arg("show_detections") = true, "Shows one frame and waits for a key (0: without a limit).");

  // For tests and diagnostics.
  m.def("_display_problem", [] {
    std::string p = display_problem(gui());
    return p.empty() ? py::object(py::none()) : py::object(py::str(p));
  });
  m.def("_toolkit", [] { return gui().toolkit(); });
  m.def(
      "_window_property",
      [](const std::string& name, int prop) {
        require_display(gui());
        return await_gui(gui().window_property(name, prop));
      },
      py::arg("name"), py::arg("prop"));
  m.def("_shutdown_gui", [] {
    video::Gui& g = gui();
    tarvik::bind::GilRelease nogil;
    g.shutdown();
  });
  m.attr("_WND_PROP_FULLSCREEN") = video::kWindowFullscreen;
  m.attr("_WND_PROP_VISIBLE") = video::kWindowVisible;
  m.attr("_WND_PROP_AUTOSIZE") = video::kWindowAutosize;

  // Display threads end, and the windows close, before the interpreter does.
  g_async.end_at_exit(
      tarvik::exit_steps::Step::display_windows,
      [](PyVideoDisplayAsync* a) {
        gui().ending();  // the display thread's wait on a frozen display is cut to the exit bound
        a->end_thread();
      },
                      [] {
                        video::Gui& g = gui();
                        tarvik::bind::GilRelease nogil;
                        g.shutdown();
                      });
}
