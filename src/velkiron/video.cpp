// Velkiron: the drone's live video (create_video_stream, start_video_stream with its preview and
// browser server, flip_video). The video classes come from tarvik.video by name at every call, so
// a missing video dependency surfaces as the package's ImportError.
#include <cerrno>
#include <string>
#include <utility>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"
#include "bind/interruptible.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace velkiron {

namespace {

const Name kServerIp("_server_ip"), kLogger("logger"), kWebServers("_web_servers"), kStarted("_video_stream"),
    kStartedWeb("_video_web"), kStarting("_video_starting"), kVideoPorts("_video_ports");

constexpr int kWebPortTries = 100;  // ports tried after a busy configured web_port

// `from tarvik.video import <name>`.
py::object video_export(const char* name) {
  py::module_ package = py::module_::import("tarvik.video");
  PyObject* value = PyObject_GetAttrString(package.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      std::string("cannot import name '") + name + "' from 'tarvik.video'", py::arg("name") = "tarvik.video");
  PyErr_SetObject(PyExc_ImportError, error.ptr());
  throw py::error_already_set();
}

// A receiver for the connected drone: the control server's address (the configured one when
// it has none) and the reported drone id (1 until the drone has told it).
py::object make_receiver(py::handle self, py::handle video_stream) {
  py::object cfg = field(self, kConfig);
  py::object fallback = cfg.attr("network").attr("drone_ip");
  py::object address = py::getattr(server(self), kServerIp.text(), fallback);
  py::object id = self.attr("get_drone_id")();
  if (!truthy(id)) id = py::int_(1);
  return video_stream(py::arg("drone_ip") = address, py::arg("drone_id") = id, py::arg("config") = cfg);
}

py::object create_video_stream(py::handle self, const Args&) {
  py::object video_stream = video_export("VideoStream");
  require_connection(self);
  return make_receiver(self, video_stream);
}

// The port that start_web_server serves on: `web_port` when it is true, else the configured one.
py::object web_port_of(py::handle self, py::handle web_port) {
  return truthy(web_port) ? py::reinterpret_borrow<py::object>(web_port)
                          : py::object(field(self, kConfig).attr("network").attr("web_port"));
}

// A browser server of an earlier start still serving on `port` (it keeps it until the process
// ends): the OSError that names the port and why, before anything is sent.
bool kept_web_port(py::handle port) {
  py::list servers = global(kWebServers);
  for (py::handle web : servers) {
    if (!truthy(web.attr("is_running"))) continue;
    int same = PyObject_RichCompareBool(web.attr("port").ptr(), port.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return true;
  }
  return false;
}

void refuse_kept_web_port(py::handle self, py::handle web_port) {
  if (!truthy(web_port)) return;  // the configured port moves on instead (start_web_server)
  py::object port = web_port_of(self, web_port);
  {
    if (!kept_web_port(port)) return;
    std::string text = "Address already in use: port " + py::str(port).cast<std::string>() +
                       " is served by the browser stream of an earlier start_video_stream, which keeps it until the "
                       "process ends";
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(EADDRINUSE, text);
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::error_already_set();
  }
}

// The browser server on the receiver, or the one warning when the web module or its framework
// cannot be loaded. The server is kept by the module for the life of the process: its Python
// object is its owner, and the server serves until the process ends. The started server, or
// None.
py::object start_web_server(py::handle self, py::handle stream, py::handle web_port) {
  py::object logger = global(kLogger);
  try {
    py::object server_cls = video_export("WebStreamServer");
    py::object port = web_port_of(self, web_port);
    // The configured port (no web_port given) moves to the next free one when busy (another
    // drone's browser stream, another program) and says so; a port the caller chose does not.
    const bool may_move = !truthy(web_port);
    const py::object wanted = port;
    py::object web;
    for (int tries = 0;; ++tries) {
      if (may_move && kept_web_port(port)) {
        port = py::int_(port.cast<long long>() + 1);
        continue;
      }
      web = server_cls(stream, py::arg("port") = port);
      try {
        web.attr("start")();
        break;
      } catch (py::error_already_set& e) {
        if (!may_move || tries >= kWebPortTries || !e.matches(PyExc_OSError) ||
            !py::int_(py::getattr(e.value(), "errno", py::int_(0))).equal(py::int_(EADDRINUSE)))
          throw;
        try {
          web.attr("stop")();
        } catch (py::error_already_set&) {
        }
        port = py::int_(port.cast<long long>() + 1);
      }
    }
    global(kWebServers).attr("append")(web);
    if (!port.equal(wanted))
      logger.attr("info")("Web port " + py::str(wanted).cast<std::string>() + " is in use: the browser stream is on port " +
                          py::str(port).cast<std::string>());
    logger.attr("info")("Web video stream at " + py::str(web.attr("url")).cast<std::string>());
    return web;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    logger.attr("warning")("Web framework not installed; web streaming is unavailable");
  }
  return py::none();
}

// Undoes a start that failed after the drone was told to stream: the receiver stopped, the
// browser server this start began stopped and forgotten, the drone's stream switched off.
// Each step is tried whatever the others do; the start's own error is the one that surfaces.
void undo_start(py::handle self, const py::object& stream, const py::object& web) noexcept {
  auto attempt = [](auto&& step) {
    try {
      step();
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
    }
  };
  if (stream && !stream.is_none()) attempt([&] { stream.attr("stop")(); });
  if (web && !web.is_none()) {
    attempt([&] { web.attr("stop")(); });
    attempt([&] {
      py::list servers = global(kWebServers);
      for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(servers.size()); ++i) {
        if (servers[i].ptr() == web.ptr()) {
          PySequence_DelItem(servers.ptr(), i);
          break;
        }
      }
    });
  }
  attempt([&] { self.attr("set_video_stream")(false); });
  PyErr_Clear();
}

[[noreturn]] void runtime_error(const std::string& text);

// Started, a receiver is DISCONNECTED only until its thread begins; ERROR and STOPPED mean ended.
bool stream_running(py::handle stream) {
  if (stream.is_none()) return false;
  const int state = py::int_(stream.attr("state")).cast<int>();
  return state != 4 && state != 5;
}

// The receiver that this facade's last start_video_stream started, while its run lasts, else
// None.
py::object running_receiver(py::handle self) {
  PyObject* v = PyObject_GenericGetAttr(self.ptr(), kStarted.ptr());
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  py::object stream = py::reinterpret_steal<py::object>(v);
  if (stream.is_none()) return stream;
    return stream_running(stream) ? stream : py::none();
}

// The video port of the connected drone (rtp_base_port + 2 x its id, 1 until known) and its id.
std::pair<long long, long long> video_port_of(py::handle self) {
  py::object id = self.attr("get_drone_id")();
  const long long drone = truthy(id) ? id.cast<long long>() : 1;
  return {field(self, kConfig).attr("network").attr("rtp_base_port").cast<long long>() + 2 * drone, drone};
}

// Another facade's receiver still running on the port this drone's video would come to: two
// drones answering with one id cannot share it. RuntimeError naming both, before anything is sent.
void refuse_video_port_clash(py::handle self, long long port, long long drone, const std::string& address) {
  py::object claims = py::getattr(module(), kVideoPorts.ptr(), py::none());
  if (claims.is_none()) return;
  for (py::handle claim : py::list(claims)) {
    auto c = claim.cast<py::tuple>();
    if (c[0].cast<long long>() != port || c[3]().is(self) || !stream_running(c[4])) continue;
    runtime_error("Video port " + std::to_string(port) + " is taken by the video of the drone at " +
                  py::str(c[1]).cast<std::string>() + " (id " + py::str(c[2]).cast<std::string>() + "); the drone at " +
                  address + " answers with the same id " + std::to_string(drone) +
                  " and would send its video there too: give one of them another id and connect again, or stop "
                  "that stream first");
  }
}

// Remembers the port this facade's receiver now runs on (entries of ended receivers go).
void claim_video_port(py::handle self, long long port, long long drone, const std::string& address, py::handle stream) {
  py::object claims = py::getattr(module(), kVideoPorts.ptr(), py::none());
  py::list kept;
  if (!claims.is_none())
    for (py::handle claim : py::list(claims))
      if (stream_running(claim.cast<py::tuple>()[4])) kept.append(claim);
  kept.append(py::make_tuple(port, address, drone, py::weakref(self), stream));
  module().attr(kVideoPorts.ptr()) = kept;
}

// A start_video_stream of this facade is under way (on another thread).
bool starting(py::handle self) {
  PyObject* v = PyObject_GenericGetAttr(self.ptr(), kStarting.ptr());
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  return truthy(py::reinterpret_steal<py::object>(v));
}

[[noreturn]] void runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  throw py::error_already_set();
}

py::object start_video_stream(py::handle self, const Args& a) {
  auto [display, web_server, web_port] = a.unpack<3>();
  py::object video_stream = video_export("VideoStream");
  py::object video_display = video_export("VideoDisplay");
  require_connection(self);
  // A second start would fail on what the first holds (its port, its browser server), and its
  // undo would switch the first one's stream off: refused before anything is sent.
  if (!running_receiver(self).is_none())
    runtime_error("Video stream already running: stop the receiver that start_video_stream returned first");
  const auto [video_port, drone] = video_port_of(self);
  const std::string address = py::str(py::getattr(server(self), kServerIp.text(),
                                                  field(self, kConfig).attr("network").attr("drone_ip")));
  refuse_video_port_clash(self, video_port, drone, address);
  // The check above and this mark are one step (nothing between them lets go of the GIL): a
  // start on another thread meanwhile is refused, not raced.
  if (starting(self))
    runtime_error("Video stream already being started by another call");
  set_field(self, kStarting, py::bool_(true));
  auto unmark = [&] {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject_GenericSetAttr(self.ptr(), kStarting.ptr(), Py_False) < 0) PyErr_Clear();
    PyErr_Restore(type, value, trace);
  };
  py::object stream, web;
  bool sent = false;
  try {
    // Again under the mark: the checks above call Python code, where another thread's start may
    // have run to its end meanwhile.
    if (!running_receiver(self).is_none())
      runtime_error("Video stream already running: stop the receiver that start_video_stream returned first");
    if (truthy(web_server)) refuse_kept_web_port(self, web_port);
    // Made first: an address without an IPv4 address (a host name that does not resolve) fails
    // here, before anything is sent.
    stream = make_receiver(self, video_stream);
    tarvik::bind::check_signals();  // a call cancelled (or Ctrl-C) by now sends nothing
    self.attr("set_video_stream")(true);
    sent = true;
    if (truthy(display)) {
      stream.attr("add_callback")(video_display(py::arg("window_name") = "Drone Video", py::arg("show_fps") = true,
                                                py::arg("show_detections") = true));
    }
    if (truthy(web_server)) web = start_web_server(self, stream, web_port);
    stream.attr("start")();
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    if (sent) undo_start(self, stream, web);
    unmark();
    throw;
  }
  set_field(self, kStarted, stream);
  set_field(self, kStartedWeb, web ? py::handle(web) : py::handle(Py_None));
  claim_video_port(self, video_port, drone, address, stream);
  unmark();
  return stream;
}

// A start whose caller was told cancelled: its receiver and browser server stopped, the drone's
// stream switched off, as a start that failed is undone.
void undo_video_start(py::handle self, py::handle stream) {
  py::object started = py::getattr(self, kStarted.ptr(), py::none());
  py::object web = started.is(stream) ? py::getattr(self, kStartedWeb.ptr(), py::none()) : py::none();
  undo_start(self, py::reinterpret_borrow<py::object>(stream), web);
}

py::object flip_video(py::handle self, const Args&) {
  require_connection(self);
  server(self).attr("single_fly_flip_rtp")();
  return command_result("SUCCESS");
}

}  // namespace

std::vector<MethodSpec> video_methods() {
  return {
      {"create_video_stream", {}, "tarvik.video.VideoStream", create_video_stream,
       help_text("Makes a receiver of the connected drone's video, not started; nothing is sent to the drone (switch "
                 "its stream on with set_video_stream(True), or use start_video_stream).",
                 {}, "tarvik.video.VideoStream: the receiver, for the drone's address and id.",
                 {"NotReady: when not connected, or the link was lost.",
                  "ImportError: the video part of the library cannot be loaded."})},
      {"start_video_stream", {{"display", "bool", "True"}, {"web_server", "bool", "False"}, {"web_port", "int | None", "None"}},
       "tarvik.video.VideoStream", start_video_stream,
       help_text("Switches the drone's video stream on and starts a receiver of it; stop the receiver to end it.",
                 {"display: show the frames in a preview window.",
                  "web_server: also serve the frames to a browser (MJPEG over HTTP).",
                  "web_port: the browser stream's port (None: the configured web_port, or the next free one)."},
                 "tarvik.video.VideoStream: the started receiver (frames, detections, recording).",
                 {"NotReady: when not connected, or the link was lost.",
                  "RuntimeError: this facade's earlier receiver still runs, or another drone's receiver holds this "
                  "drone's video port (nothing is sent).",
                  "OSError: web_port is in use; socket.gaierror: the drone's host name has no IPv4 address (nothing "
                  "is sent).",
                  "ImportError: the video part of the library cannot be loaded."}),
       Binding::Instance, false, undo_video_start},
      {"flip_video", {}, "CommandResult", flip_video,
       help_text("Starts the link's own video viewer: a window \"Video\" on a thread of its own; q in the window "
                 "ends it.",
                 {}, "CommandResult: SUCCESS once the viewer was started.",
                 {"NotReady: when not connected, or the link was lost."})},
  };
}

}  // namespace velkiron
