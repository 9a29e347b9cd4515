// tarvik.video.web: MJPEGStreamer (frames encoded to JPEG at a capped rate, the newest image
// and endless multipart parts) and WebStreamServer (the browser page, the MJPEG stream and
// the newest frame over an embedded HTTP server). Viewers are served by C++ threads that
// never take the GIL; the video runtime encodes, with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "bind/ending/exit_registry.hpp"
#include "bind/image_py.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/video/runtime.hpp"
#include "tarvik/video/runtime_py.hpp"
#include "tarvik/video/stage_py.hpp"
#include "tarvik/video/web/mjpeg.hpp"
#include "tarvik/video/web/web_server.hpp"

namespace py = pybind11;
namespace video = tarvik::video;
using tarvik::WaitClock;

namespace {

using tarvik::video::bind::read_clock;

// Copies the image into a Python object, so the GIL must be held and `jpeg` must not be null.
py::bytes to_bytes(const video::Jpeg& jpeg) {
  return py::bytes(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
}

// Wraps one image as a complete multipart part, so a consumer can send the parts one after another
// without adding anything. The reserve covers the exact total, which avoids regrowing the string.
py::bytes part_of(const video::Jpeg& jpeg) {
  std::string part;
  part.reserve(video::kPartHead.size() + jpeg->size() + video::kPartTail.size());
  part.append(video::kPartHead);
  part.append(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  part.append(video::kPartTail);
  return py::bytes(part);
}

// The Python side of the image store. Iterators and the web server share `core` and not this
// object, so they keep working on the same images after it is gone.
class PyMJPEGStreamer {
 public:
  // `quality` and `draw_detections` are read for each admitted frame, while `max_fps` is turned
  // into the interval once, at construction.
  py::object quality, max_fps, draw_detections;
  py::object clock = py::none();  // tests: a callable giving seconds in place of the monotonic clock
  std::shared_ptr<video::MjpegStreamer> core;

  PyMJPEGStreamer(py::object q, py::object fps, py::object /*buffer_size*/, py::object draw)
      : quality(std::move(q)), max_fps(std::move(fps)), draw_detections(std::move(draw)) {
    // 1.0 / max_fps with the host's division (ZeroDivisionError for 0).
    PyObject* r = PyNumber_TrueDivide(py::float_(1.0).ptr(), max_fps.ptr());
    if (!r) throw py::error_already_set();
    // A `max_fps` of 25 gives 0.04 s: of frames arriving at 0.00, 0.03 and 0.05, the first and
    // third are admitted and the second is not.
    double interval = py::reinterpret_steal<py::float_>(r);
    core = std::make_shared<video::MjpegStreamer>(interval);
  }

  // Returns the frame it was given whether or not it was encoded, so it can sit in a chain of
  // frame callbacks. The gate comes first, so a refused frame costs no conversion.
  py::object call(py::object frame) {
    if (!core->admit(read_clock(clock))) return frame;
    py::array picture =
        tarvik::bind::contiguous_image(video::bind::frame_picture(frame, py::bool_(draw_detections)));
    video::ImageView view = tarvik::bind::image_view(picture, false);
    // Converted while the GIL is still held; after the release below no Python object may be
    // touched.
    int q = py::int_(quality);
    video::Runtime& rt = video::bind::runtime();
    // Declared after `picture`, so it is destroyed before it: the GIL is back when the array's
    // reference is dropped.
    tarvik::bind::GilRelease nogil;
    // A picture that fails to encode raises: the newest image stays, nothing is counted.
    core->publish(std::make_shared<const std::vector<std::uint8_t>>(rt.encode_jpeg(view, q)));
    // The return moves the handle, which changes no reference count and so does not need the GIL
    // that is still released here.
    return frame;
  }

  // Gives None until the first image has been published.
  py::object get_frame() const {
    video::Jpeg jpeg = core->latest();
    return jpeg ? py::object(to_bytes(jpeg)) : py::object(py::none());
  }
};

// The iterator of generate(): counted as a viewer from its first part to its end.
class PyMJPEGIterator {
 public:
  explicit PyMJPEGIterator(std::shared_ptr<video::MjpegStreamer> s) : streamer_(std::move(s)) {}

  py::bytes next() {
    if (ended_) throw py::stop_iteration();
    if (!viewer_) viewer_ = std::make_unique<video::MjpegStreamer::Viewer>(streamer_);
    video::Jpeg jpeg;
    try {
      // There is no overall deadline. `end` bounds one stretch of the wait, and a false result
      // says that no new image came within it.
      tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point end) {
        jpeg = streamer_->wait_new(last_, end);
        return static_cast<bool>(jpeg);
      });
    } catch (const tarvik::ForcedUnwind&) {
      // Caught ahead of the catch-all so that `close` does not run during a forced unwind; the
      // viewer is then uncounted when the iterator is destroyed.
      throw;
    } catch (...) {
      close();  // an error leaves the iterator: it ends
      throw;
    }
    // Holding the image keeps its memory in use, so a newer one cannot get the same address and
    // the comparison by identity in `wait_new` stays valid.
    last_ = jpeg;
    return part_of(jpeg);
  }

  // Can be called repeatedly. It uncounts the viewer at once and lets the last image go; each
  // later `next` raises StopIteration.
  void close() {
    ended_ = true;
    viewer_.reset();
    last_.reset();
  }

 private:
  std::shared_ptr<video::MjpegStreamer> streamer_;
  std::unique_ptr<video::MjpegStreamer::Viewer> viewer_;
  video::Jpeg last_;
  bool ended_ = false;
};

// ------------------------------------------------------------------------------------------

class PyWebStreamServer;
// Knows each server from the end of its constructor to the start of its destructor, so that the
// exit step can shut down those still alive.
tarvik::bind::ExitRegistry<PyWebStreamServer> g_servers;

class PyWebStreamServer {
 public:
  py::object host, port, streamer, video_stream;
  int max_viewers = video::WebServer::kDefaultMaxViewers;

  // Members are initialised in the order they are declared, so `streamer` is already set when
  // `server_` takes the core from it. A streamer of another type makes the cast throw.
  PyWebStreamServer(py::object stream, py::object host_, py::object port_, py::object streamer_obj)
      : host(std::move(host_)), port(std::move(port_)), streamer(std::move(streamer_obj)), video_stream(std::move(stream)),
        server_(std::make_unique<video::WebServer>(streamer.cast<PyMJPEGStreamer&>().core)) {
    // Comes last because the exit step may call `shut_down`, which needs `server_`.
    g_servers.add(this);
  }
  ~PyWebStreamServer() {
    // Leaves the registry first, so the exit step cannot pick up a server that is being destroyed.
    g_servers.remove(this);
    shut_down();
  }

  void start(bool blocking) {
    // Host and port can be changed from Python, so they are read and checked again at each start,
    // before the GIL is released.
    std::string h = py::str(host);
    int p = checked_port(port);
    int bound;
    // Filled in by `start` and handed to `wait_stopped`, which ties the blocking wait to the run
    // begun here.
    std::uint64_t run = 0;
    try {
      // Lives only inside the try block: when `start` throws, the GIL is retaken before the
      // handler builds its Python error.
      tarvik::bind::GilRelease nogil;
      bound = server_->start(h, p, max_viewers, &run);
    } catch (const tarvik::OSError& e) {
      // The errno's OSError, naming the address that could not be had.
      std::string text = tarvik::OSError::strerror_text(e.code()) + ": port " + std::to_string(p) + " on " + h;
      // Calling OSError with an errno and a text lets Python choose the matching subclass, such as
      // PermissionError for EACCES.
      py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code(), text);
      PyErr_SetObject(PyExc_OSError, error.ptr());
      throw py::error_already_set();
    }
    // Port 0 lets the system choose. The port obtained is written back, so `url` shows it and a
    // later start asks for the same one.
    if (p == 0) port = py::int_(bound);
    if (!blocking) return;
    try {
      tarvik::bind::wait_interruptibly(std::nullopt,
                                       [&](WaitClock::time_point end) { return server_->wait_stopped(run, end); });
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      // An error that ends the wait, such as Ctrl-C, also stops the server, so a blocking start
      // that raises leaves nothing serving.
      shut_down();
      throw;
    }
  }

  void stop() { shut_down(); }

  // Stops serving with the GIL released (viewer threads never need it, but a waiting start may).
  void shut_down() {
    // Reached from `stop`, the destructor, the exit step and an interrupted blocking start, so it
    // may run more than once for one server.
    tarvik::bind::GilRelease nogil;
    server_->stop();
  }

  // Built from the attributes as they are now, not from the address that was bound: changing
  // `port` while serving changes the text only.
  std::string url() const { return video::stream_url(py::str(host), py::str(port)); }

  // Converts like Python's `int()`, so the string "8080" is accepted as 8080. It is static so that
  // the constructor binding can check a port before a server exists.
  static int checked_port(const py::handle& value) {
    return video::checked_web_port(py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>());
  }

  bool serving() const { return server_->serving(); }
  int viewers() const { return server_->viewers(); }

 private:
  std::unique_ptr<video::WebServer> server_;
};

}  // namespace

TARVIK_PY_MODULE(video_web, "tarvik.video.web", m) {
  // The JPEG encoding needs OpenCV: without the runtime, loading fails with ImportError.
  video::bind::runtime();
  py::module_::import("numpy");
  py::module_ types = py::module_::import("tarvik.video.types");
  m.attr("Frame") = types.attr("Frame");
  m.attr("VideoStream") = py::module_::import("tarvik.video.stream").attr("VideoStream");
  m.attr("HTML_TEMPLATE") = video::stream_page();

  py::class_<PyMJPEGIterator>(m, "_MJPEGIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyMJPEGIterator::next)
      .def("close", &PyMJPEGIterator::close);

  py::class_<PyMJPEGStreamer>(m, "MJPEGStreamer", "Frame stage that keeps the newest frame as JPEG for browsers.")
      .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("quality") = 80, py::arg("max_fps") = 30.0,
           py::arg("buffer_size") = 2, py::arg("draw_detections") = true)
      .def_readwrite("quality", &PyMJPEGStreamer::quality)
      .def_readwrite("max_fps", &PyMJPEGStreamer::max_fps)
      .def_readwrite("draw_detections", &PyMJPEGStreamer::draw_detections)
      .def_readwrite("_clock", &PyMJPEGStreamer::clock)
      .def_property_readonly("_frame_interval", [](PyMJPEGStreamer& s) { return s.core->interval(); })
      .def("__call__", &PyMJPEGStreamer::call, py::arg("frame"))
      .def("get_frame", &PyMJPEGStreamer::get_frame)
      .def("generate", [](PyMJPEGStreamer& s) { return PyMJPEGIterator(s.core); })
      .def_property_readonly("frame_count", [](PyMJPEGStreamer& s) { return s.core->frame_count(); })
      .def_property_readonly("client_count", [](PyMJPEGStreamer& s) { return s.core->client_count(); });

  // The constructor below captures the class object itself, so replacing the module's attribute
  // later does not change which streamer a server builds.
  py::object streamer_cls = m.attr("MJPEGStreamer");
  py::class_<PyWebStreamServer>(m, "WebStreamServer", "Serves a video stream to browsers as MJPEG.")
      .def(py::init([streamer_cls](py::object video_stream, py::object host, py::object port, py::object quality,
                                   py::object draw_detections) {
             // Integers are checked at once; a port of another type is converted and checked only
             // by `start`.
             if (PyLong_Check(port.ptr())) PyWebStreamServer::checked_port(port);
             py::object streamer = streamer_cls(py::arg("quality") = quality, py::arg("draw_detections") = draw_detections);
             auto server = std::make_unique<PyWebStreamServer>(video_stream, host, port, streamer);
             // Registered only after the server has been built, so a failed construction leaves no
             // callback on the stream. With None, frames arrive only if the caller passes them to
             // `streamer`.
             if (!video_stream.is_none()) video_stream.attr("add_callback")(streamer);
             return server;
           }),
           py::arg("video_stream") = py::none(), py::arg("host") = "127.0.0.1", py::arg("port") = 5000,
           py::arg("quality") = 80, py::arg("draw_detections") = true)
      .def_readwrite("host", &PyWebStreamServer::host)
      .def_readwrite("port", &PyWebStreamServer::port)
      .def_readwrite("max_viewers", &PyWebStreamServer::max_viewers,
                     "Most \"/video_feed\" viewers served at once (read by start); more get 503.")
      .def_readonly("_streamer", &PyWebStreamServer::streamer)
      .def_readonly("_video_stream", &PyWebStreamServer::video_stream)
      .def("start", &PyWebStreamServer::start, py::arg("blocking") = false,
           "Binds and listens (OSError when the address is taken), then serves in the background; with "
           "blocking, until stop() or Ctrl-C.")
      .def("stop", &PyWebStreamServer::stop, "Stops serving and frees the port.")
      .def_property_readonly("url", &PyWebStreamServer::url)
      .def_property_readonly("streamer", [](PyWebStreamServer& s) { return s.streamer; })
      .def_property_readonly("is_running", &PyWebStreamServer::serving)
      .def_property_readonly("viewer_count", &PyWebStreamServer::viewers);

  // Servers stop, and their threads end, before the interpreter does.
  g_servers.end_at_exit(tarvik::exit_steps::Step::web_servers, [](PyWebStreamServer* s) { s->shut_down(); });
}
