// tarvik.video.stream: the threaded receivers VideoStream (the drone's RTP stream, received by
// the library itself) and RTSPStream (any RTSP address), and the iterating reader
// VideoStreamSimple. Decoding runs without the GIL; a decode thread takes it only to hand a
// frame to the callbacks and store it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/ending/exit_registry.hpp"
#include "bind/gil.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "bind/host_lookup_py.hpp"
#include "bind/interruptible.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/typed.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/forced_unwind.hpp"
#include "tarvik/core/sample_bell.hpp"
#include "tarvik/system/net/resolve.hpp"
#include "tarvik/video/frame_store.hpp"
#include "tarvik/video/reader_session.hpp"
#include "tarvik/video/runtime.hpp"
#include "tarvik/video/runtime_py.hpp"
#include "tarvik/video/stage_py.hpp"
#include "tarvik/video/sdp.hpp"
#include "tarvik/video/stream_async_py.hpp"

namespace py = pybind11;
namespace video = tarvik::video;
using tarvik::Seconds;
using tarvik::bind::Typed;

namespace {

std::string error_text(const py::error_already_set& e) {
  try {
    return py::str(e.value());
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (...) {
    return {};
  }
}

// The picture as a rows x columns x 3 uint8 array over the decoded bytes themselves (rows
// `stride` bytes apart, so a padded picture gives a strided view of its columns x 3 bytes): the
// array's base capsule owns them (and gives them back to the runtime's pool), so nothing is
// copied.
py::array image_array(video::Picture&& picture) {
  const py::ssize_t h = picture.height();
  const py::ssize_t w = picture.width();
  const auto stride = static_cast<py::ssize_t>(picture.stride());
  std::uint8_t* data = picture.data();
  PyObject* capsule = PyCapsule_New(data, "tarvik.video.picture", [](PyObject* c) {
    auto release = reinterpret_cast<video::Picture::Release>(PyCapsule_GetContext(c));
    release(PyCapsule_GetPointer(c, "tarvik.video.picture"));
  });
  if (!capsule) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(capsule);
  PyCapsule_SetContext(capsule, reinterpret_cast<void*>(picture.release_fn()));
  picture.release();
  return py::array(py::dtype::of<std::uint8_t>(), {h, w, py::ssize_t{3}}, {stride, py::ssize_t{3}, py::ssize_t{1}},
                   data, owner);
}

// A wait's time-out from Python as Thread.join takes it: None waits without a limit, a
// negative number does not wait.
Seconds join_timeout(py::handle timeout) {
  if (timeout.is_none()) return std::nullopt;
  double t = py::float_(py::reinterpret_borrow<py::object>(timeout));
  return t > 0 ? t : 0.0;
}

// A frame callback's failure, told in one line: the stream goes on.
template <class F>
void telling_callback_errors(F&& call) {
  try {
    call();
  } catch (const tarvik::ForcedUnwind&) {
    throw;
  } catch (py::error_already_set& e) {
    tarvik::diag::line("Callback error: " + error_text(e));
  } catch (const std::exception& e) {
    tarvik::diag::line(std::string("Callback error: ") + e.what());
  }
}

py::object frame_class() { return py::module_::import("tarvik.video.types").attr("Frame"); }

py::object make_frame(const py::object& cls, video::Picture&& picture, std::int64_t number, bool whole) {
  return cls(py::arg("image") = image_array(std::move(picture)), py::arg("frame_number") = number,
             py::arg("whole") = whole);
}

// What is left of a wait slice, as the receiver's waits take it.
Seconds until(tarvik::WaitClock::time_point end) {
  return std::max(0.0, std::chrono::duration<double>(end - tarvik::WaitClock::now()).count());
}

// A Python int as an RTP port: ValueError for one outside the UDP range, however large.
long checked_port(py::handle number) {
  int overflow = 0;
  const long long port = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow) throw tarvik::ValueError("RTP port " + py::str(number).cast<std::string>() + " is outside the UDP port range 1-65535");
  video::check_rtp_port(port);
  return static_cast<long>(port);
}

// The live stream a receiver's configuration names: its port and the drone's address (ValueError
// for a port outside the UDP range or an address that breaks the drone_ip rule).
video::LiveStream live_stream(const py::object& config) {
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(config.attr("rtp_port")).ptr()));
  if (!number) throw py::error_already_set();
  video::LiveStream live;
  live.rtp_port = checked_port(number);
  live.source = video::stream_source(py::str(config.attr("drone_ip")).cast<std::string>());
  live.payload_types = {video::kVideoPayloadType};
  return live;
}

double run_timeout(const py::object& value, std::string& error) {
  try {
    return py::float_(value);
  } catch (py::error_already_set& e) {
    if (error.empty()) error = error_text(e);
    return 0.0;
  }
}

// The picture-size limit of a configuration's video section (0 or less: no limit).
video::PictureLimit picture_limit(const py::object& video_cfg) {
  auto side = [&](const char* name) {
    long long v = py::int_(video_cfg.attr(name)).cast<long long>();
    return static_cast<int>(std::clamp<long long>(v, 0, std::numeric_limits<int>::max()));
  };
  return {side("max_frame_width"), side("max_frame_height")};
}

video::PictureLimit process_picture_limit() {
  return picture_limit(py::module_::import("tarvik.config").attr("get_config")().attr("video"));
}

// ------------------------------------------------------------------------------------------
// The surface both threaded receivers share.

class PyReceiver;
// Receivers that have been started, to stop at interpreter exit.
tarvik::bind::ExitRegistry<PyReceiver> g_receivers;

class PyReceiver : public video::FrameSink {
 public:
  PyReceiver(py::handle buffer_size, const char* thread_name)
      : frames_(capacity(buffer_size)),
        frame_cls_(frame_class()),
        core_(video::bind::runtime().make_receiver(*this, thread_name)) {}
  ~PyReceiver() override { g_receivers.remove(this); }

  // What one run opens, built on the application's thread with the GIL.
  virtual video::RunSetup run_setup() = 0;

  video::PictureLimit limit;  // the largest picture a run decodes
  bool whole_only = true;      // whole pictures only (else every one the decoder makes, marked)

  void start(const py::object& self, bool blocking) {
    if (core_->running()) throw tarvik::RuntimeError("Stream already running");
    video::RunSetup setup = run_setup();
    setup.limit = limit;
    setup.whole_only = whole_only;
    self_ = self.ptr();  // borrowed: the receiver leaves the registry as it goes
    g_receivers.add(this);
    // The run holds its receiver: the Python object lives at least as long as its decode thread.
    PyObject* owner = self.inc_ref().ptr();
    video::ReceiverEngine::Keepalive keepalive(owner, [](void* p) {
      tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
      if (!gil) return;
      Py_DECREF(static_cast<PyObject*>(p));
    });
    // A run that a stop released must end before the next one begins (each released run has
    // its stop flag set, so this wait ends with it).
    do {
      tarvik::bind::wait_interruptibly(std::nullopt, [&](auto end) { return core_->wait_released(until(end)); });
      std::lock_guard<std::mutex> lock(end_mutex_);
      run_done_ = false;
      close_at_end_ = false;
    } while (!core_->start(setup, keepalive));
    if (blocking) wait();
  }

  // Stops the run it releases (and waits for every run released before).
  void stop(py::handle timeout) {
    Seconds limit = join_timeout(timeout);
    core_->release_current();
    if (core_->on_decode_thread()) throw tarvik::RuntimeError("cannot join current thread");
    bool ended =
        tarvik::bind::wait_interruptibly(limit, [&](auto end) { return core_->wait_released(until(end)); });
    core_->mark_stopped();
    if (!ended) {
      // The run outlived the wait: it closes the windows itself as it ends (after its last frame),
      // unless it ended meanwhile.
      std::lock_guard<std::mutex> lock(end_mutex_);
      ended = run_done_;
      close_at_end_ = !ended;
    }
    if (ended) close_windows();
  }

  // The windows of this receiver's preview stages (VideoDisplay callbacks) close with its stop,
  // whoever holds it; a new run opens them again with its first frame. Called once no run
  // delivers frames. A failure is told in one line: the stop itself has succeeded.
  void close_windows() {
    const std::vector<py::object> stages = callbacks();
    if (stages.empty()) return;
    py::object display;
    try {
      display = py::module_::import("tarvik.video").attr("VideoDisplay");
    } catch (py::error_already_set&) {
      return;  // the interpreter is ending: the windows go with its window thread
    }
    for (const py::object& callback : stages) {
      telling_callback_errors([&] {
        if (PyObject_IsInstance(callback.ptr(), display.ptr()) == 1) tarvik::bind::call_user_method(callback, "close", {});
        else PyErr_Clear();
      });
    }
  }

  void wait() {
    if (core_->on_decode_thread() && core_->running()) throw tarvik::RuntimeError("cannot join current thread");
    // Every run, released ones too: the wait goes in slices, and a stop meanwhile releases the run.
    tarvik::bind::wait_interruptibly(std::nullopt, [&](auto end) { return core_->wait_all_ended(until(end)); });
  }

  void add_callback(py::object callback) { callbacks_.add(std::move(callback)); }

  bool remove_callback(const py::object& callback) {
    // Equality may run Python code, so it is tested on a snapshot, outside the lock.
    for (const py::object& c : callbacks()) {
      if (c.equal(callback)) return callbacks_.remove([&](const py::object& entry) { return entry.is(c); });
    }
    return false;
  }

  void clear_callbacks() { callbacks_.clear(); }
  std::vector<py::object> callbacks() const { return callbacks_.snapshot(); }

  py::list buffered_frames(const py::object& count) {
    py::list all = py::cast(frames_.buffered());
    if (count.is_none()) return all;
    // The newest `count` frames, as list(buffer)[-count:] selects them.
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(count.ptr()));
    if (!start) throw py::error_already_set();
    return all[py::slice(start, py::none(), py::none())];
  }

  // The frames stored so far (over every run) and the newest (None before the first), together.
  std::pair<long long, py::object> stored_frames() {
    auto [stored, latest] = frames_.latest();
    return {stored, latest ? latest : py::none()};
  }

  video::ReceiverEngine& core() { return *core_; }
  // Rung after each frame stored and at each change of state: `async for` waits on it.
  const std::shared_ptr<tarvik::SampleBell>& frames_bell() const noexcept { return frames_bell_; }
  double gil_held_seconds() const { return static_cast<double>(gil_ns_.load()) / 1e9; }

  // On the decode thread.
  void deliver(video::Picture&& picture, std::int64_t frame_number, bool whole) override {
    tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
    if (!gil) return;
    GilAccount account(gil_ns_);
    try {
      py::object frame = make_frame(frame_cls_, std::move(picture), frame_number, whole);
      video::bind::DeliveringFrames delivering;
      for (const py::object& callback : callbacks()) {
        telling_callback_errors([&] {
          py::object result = tarvik::bind::call_user(callback, {frame});
          if (!result.is_none()) frame = std::move(result);
        });
      }
      frames_.store(std::move(frame));
      frames_bell_->ring();
    } catch (py::error_already_set& e) {
      // Nothing of Python leaves this thread's GIL hold.
      throw tarvik::RuntimeError(error_text(e));
    }
  }

  void stream_error(const std::string& message) override {
    tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
    if (!gil) return;
    tarvik::diag::line("Stream error: " + message);
  }

  // One Python thread state for the whole run: made anew for every frame, it would cost an
  // allocation of its frame stack each time.
  void run_begins() noexcept override {
    tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
    if (!gil) return;
    gil.inc_ref();
  }
  // The run's end (`ended`) inside the same hold as the thread state's release: once a waiter
  // sees it, this thread takes the GIL no more (at the interpreter's end too).
  void run_ends(const std::function<void()>& ended) noexcept override {
    tarvik::bind::GilAcquire gil(tarvik::bind::skip_when_ending);
    bool close = false;
    {
      std::lock_guard<std::mutex> lock(end_mutex_);
      run_done_ = true;
      close = std::exchange(close_at_end_, false);
    }
    if (gil && close) {
      try {
        close_windows();
      } catch (...) {
        tarvik::diag::line("Could not close the preview windows after the stop");
      }
    }
    if (gil) gil.dec_ref();
    ended();  // may release this receiver: nothing of it after
  }

  // Asks every run to stop at interpreter exit, its Python object held in `held` for the exit
  // step's wait; a receiver made before this process was forked from its parent is left alone
  // (its threads are the parent's): false.
  bool ask_stop_for_exit(std::vector<py::object>& held) {
    if (tarvik::forked_since(epoch_)) return false;
    held.push_back(py::reinterpret_borrow<py::object>(self_));
    core_->request_stop_all();
    return true;
  }

 private:
  const std::uint64_t epoch_ = tarvik::process_epoch();
  PyObject* self_ = nullptr;
  // A stop that gave up waiting leaves the closing of the windows to the run's end.
  std::mutex end_mutex_;
  bool run_done_ = false;
  bool close_at_end_ = false;
  struct GilAccount {
    std::atomic<std::int64_t>& total;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    ~GilAccount() {
      total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    }
  };

  void state_changed() noexcept override { frames_bell_->ring(); }

 protected:
  static std::size_t capacity(py::handle buffer_size) {
    py::object size = py::reinterpret_steal<py::object>(PyNumber_Index(buffer_size.ptr()));
    if (!size) throw py::error_already_set();
    long long n = size.cast<long long>();
    if (n < 0) throw py::value_error("maxlen must be non-negative");
    return static_cast<std::size_t>(n);
  }

  video::CallbackList<py::object> callbacks_;
  video::FrameStore<py::object> frames_;
  const std::shared_ptr<tarvik::SampleBell> frames_bell_ = std::make_shared<tarvik::SampleBell>();
  py::object frame_cls_;
  std::atomic<std::int64_t> gil_ns_{0};
  std::unique_ptr<video::ReceiverEngine> core_;  // last: its runs end before the members above go away
};

class PyVideoStream : public PyReceiver {
 public:
  PyVideoStream(py::object config, py::handle buffer_size) : PyReceiver(buffer_size, "video-decode"), config(std::move(config)) {}

  video::RunSetup run_setup() override {
    video::RunSetup setup;
    try {
      setup.live = live_stream(config);
    } catch (py::error_already_set& e) {
      setup.setup_error = error_text(e);
    } catch (const std::exception& e) {
      setup.setup_error = e.what();
    }
    if (setup.setup_error.empty()) setup.timeout_s = run_timeout(config.attr("timeout"), setup.setup_error);
    return setup;
  }

  py::object config;  // the StreamConfig
};

class PyRtspStream : public PyReceiver {
 public:
  PyRtspStream(py::object url, py::object timeout, py::handle buffer_size, py::object tcp_transport)
      : PyReceiver(buffer_size, "rtsp-decode"),
        url(std::move(url)),
        timeout(std::move(timeout)),
        tcp_transport(std::move(tcp_transport)) {}

  video::RunSetup run_setup() override {
    video::RunSetup setup;
    int tcp = PyObject_IsTrue(tcp_transport.ptr());
    if (tcp < 0) throw py::error_already_set();
    setup.options = {{"rtsp_transport", tcp ? "tcp" : "udp"},
                    {"flags", "low_delay"}};
    try {
      setup.url = py::str(url);
    } catch (py::error_already_set& e) {
      setup.setup_error = error_text(e);
    }
    if (setup.url.find('\0') != std::string::npos) setup.setup_error = "embedded null character in the address";
    setup.timeout_s = run_timeout(timeout, setup.setup_error);
    setup.threaded_decoder = true;
    return setup;
  }

  py::object url;
  py::object timeout;
  py::object tcp_transport;
};

// ------------------------------------------------------------------------------------------
// The iterating reader: every step runs on the thread that iterates it.

// One iteration's stream, with what ended FFmpeg's wait (Ctrl-C, a cancel, the run's stop),
// rethrown after the call.
struct Session : video::ReaderSession {
  std::optional<py::error_already_set> pending;

  void close_for_good() {
    tarvik::bind::GilRelease nogil;
    close();
  }
};

class PySimpleReader {
 public:
  PySimpleReader(py::object config, video::PictureLimit limit, bool whole_only)
      : config(std::move(config)), limit(limit), whole_only(whole_only) {}

  py::object config;  // the StreamConfig
  video::PictureLimit limit;
  bool whole_only;  // whole pictures only (else every one the decoder makes, marked)

  // The latest iteration's session while its stream is open, as the reader shows it.
  std::shared_ptr<Session> container_session;
  std::vector<std::weak_ptr<Session>> sessions;
  std::uint64_t closes = 0;  // close() calls so far: an iterator made before one ends at its first step

  py::object container() const {
    if (!container_session) return py::none();
    return py::capsule(container_session.get(), "tarvik.video.demuxer");
  }

  void close() {
    ++closes;
    std::vector<std::shared_ptr<Session>> open;
    for (auto& w : sessions)
      if (auto s = w.lock()) open.push_back(std::move(s));
    sessions.clear();
    for (auto& s : open) {
      s->stop->store(true);
      s->close_for_good();
    }
    container_session.reset();
  }

  // The clean-up of one iteration: its stream, and the reader's field that names it.
  void finish(const std::shared_ptr<Session>& s) {
    s->close_for_good();
    if (container_session == s) container_session.reset();
    std::erase_if(sessions, [&](const std::weak_ptr<Session>& w) {
      auto l = w.lock();
      return !l || l == s;
    });
  }
};

class PySimpleIterator {
 public:
  PySimpleIterator(py::object reader)
      : reader_obj_(std::move(reader)), reader_(reader_obj_.cast<PySimpleReader&>()), closes_seen_(reader_.closes) {}
  ~PySimpleIterator() {
    if (session_ && !done_) {
      try {
        reader_.finish(session_);
      } catch (...) {
      }
    }
  }

  py::object next() {
    // One step at a time, as a generator: a second thread's step would meet a half-opened input.
    if (executing_) throw tarvik::ValueError("generator already executing");
    executing_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{executing_};
    // The reader closed before this iteration's input existed (its close() could not reach it).
    if (!session_ && reader_.closes != closes_seen_) done_ = true;
    if (done_) throw py::stop_iteration();
    if (!session_) begin();
    try {
      bool whole = true;
      std::optional<video::Picture> image = pull(whole);
      if (!image) {
        finish();
        throw py::stop_iteration();
      }
      py::object frame = make_frame(frame_cls_, std::move(*image), frame_number_, whole);
      ++frame_number_;
      return frame;
    } catch (py::stop_iteration&) {
      throw;
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      finish();
      throw;
    }
  }

  // Ends the iteration now (as closing a generator does); a read in progress on another thread
  // ends at once and its step reports the end.
  void close() {
    if (session_ && !done_) {
      session_->stop->store(true);
      finish();
    }
    done_ = true;
  }

  // Asks a read in progress on another thread to end (its step then ends the iteration there);
  // returns at once. A session is set before any read leaves the GIL.
  void request_stop() {
    if (session_) session_->stop->store(true);
    else done_ = true;
  }

  std::int64_t skipped_packets() const { return session_ ? session_->skipped_packets() : 0; }
  std::int64_t skipped_frames() const { return session_ ? session_->skipped_frames() : 0; }

 private:
  void begin() {
    frame_cls_ = frame_class();
    video::OpenRequest open;
    try {
      open.live = live_stream(reader_.config);
      std::string error;
      open.timeout_s = run_timeout(reader_.config.attr("timeout"), error);
      if (!error.empty()) throw tarvik::TypeError(error);
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      done_ = true;
      throw;
    }
    auto s = std::make_shared<Session>();
    session_ = s;
    reader_.sessions.push_back(s);
    // Asked to stop while this step began (before the session existed): it never opens (a later
    // iteration's open may have begun meanwhile).
    if (done_) {
      s->stop->store(true);
      finish();
      throw py::stop_iteration();
    }
    try {
      open.limit = reader_.limit;
      open.whole_only = reader_.whole_only;
      // While the read waits, it asks what ends any wait of the library.
      open.interrupted = [raw = s.get()] { return tarvik::bind::stop_heard(raw->pending); };
      tarvik::bind::WaitScope waiting;
      video::Runtime& runtime = video::bind::runtime();
      bool opened = false;
      {
        tarvik::bind::GilRelease nogil;
        opened = s->open(runtime, std::move(open));  // not after a close() that came first
      }
      if (!opened) {
        finish();
        throw py::stop_iteration();
      }
      reader_.container_session = s;
    } catch (const video::StreamError& e) {
      finish();
      // close() from another thread ended the wait: the iteration ends as it does mid-stream.
      if (e.interrupted() && s->stop->load() && !s->pending) throw py::stop_iteration();
      raise(e);
    } catch (const tarvik::ForcedUnwind&) {
      throw;
    } catch (...) {
      finish();
      rethrow_interrupted();
      throw;
    }
  }

  // The next decoded picture, or nothing at the end of the input (or after close()); `whole` says
  // whether it is a whole picture.
  std::optional<video::Picture> pull(bool& whole) {
    std::optional<video::Picture> out;
    try {
      tarvik::bind::WaitScope waiting;
      tarvik::bind::GilRelease nogil;
      out = session_->next(whole);
    } catch (const video::StreamError& e) {
      if (e.interrupted() && session_->stop->load() && !session_->pending) return std::nullopt;  // closed meanwhile
      raise(e);
    }
    return out;
  }

  // An FFmpeg failure as the application sees it: Ctrl-C as KeyboardInterrupt, the time-out as
  // TimeoutError, anything else as it is.
  [[noreturn]] void raise(const video::StreamError& e) {
    rethrow_interrupted();
    if (e.interrupted() && e.stream_came())
      throw tarvik::Error(tarvik::ErrorKind::Timeout,
                          "Video data came, but no whole picture within the time-out");
    if (e.interrupted()) throw tarvik::Error(tarvik::ErrorKind::Timeout, "No video data within the time-out");
    throw e;
  }

  // A Ctrl-C noticed while waiting surfaces as the KeyboardInterrupt it is.
  void rethrow_interrupted() {
    if (!session_ || !session_->pending) return;
    py::error_already_set e = std::move(*session_->pending);
    session_->pending.reset();
    throw e;
  }

  void finish() {
    done_ = true;
    if (session_) reader_.finish(session_);
  }

  py::object reader_obj_;
  PySimpleReader& reader_;
  py::object frame_cls_;
  std::uint64_t closes_seen_;
  std::shared_ptr<Session> session_;
  std::int64_t frame_number_ = 0;
  bool done_ = false;
  bool executing_ = false;  // a step runs (read and written with the GIL)
};

// ------------------------------------------------------------------------------------------

// The address a receiver takes packets from, read as the link reads drone_ip: its text follows
// the drone_ip rule (ValueError), a host name is resolved once, here, to its IPv4 address
// (socket.gaierror when it has none).
py::object stream_address(py::handle drone_ip) {
  namespace net = tarvik::system::net;
  std::string text;
  bool ok = false;
  if (PyUnicode_Check(drone_ip.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(drone_ip.ptr(), &size);
    if (utf8) text.assign(utf8, static_cast<std::size_t>(size));
    else PyErr_Clear();  // a lone surrogate: no address
    ok = utf8 && net::is_drone_address(text);
  }
  if (!ok)
    throw tarvik::ValueError(std::string("drone_ip must be ") + net::kAddressRule + ", got " +
                             py::repr(drone_ip).cast<std::string>());
  const net::HostAddress found = tarvik::bind::look_up_host(text);
  const std::optional<in_addr>& address = found.addr;
  const int code = found.code;
  if (!address) {
    py::object error = py::module_::import("socket").attr("gaierror")(
        code, "drone_ip '" + text + "' has no IPv4 address: " + gai_strerror(code));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &*address, dotted, sizeof dotted);
  return py::str(dotted);
}

py::object resolve(py::handle config) { return py::module_::import("tarvik.config").attr("resolve_config")(config); }

// The StreamConfig of a receiver: the arguments, else the resolved configuration's values (the
// address as stream_address gives it). The configured port base is the one of that configuration.
py::object stream_config(py::object drone_ip, py::object drone_id, py::object timeout, py::object buffer_size,
                         py::handle config, bool with_buffer, video::PictureLimit* limit = nullptr) {
  py::object runtime = resolve(config);
  py::object network = runtime.attr("network");
  py::object video_cfg = runtime.attr("video");
  py::dict kw;
  kw["drone_ip"] = stream_address(py::bool_(drone_ip) ? drone_ip : network.attr("drone_ip"));
  kw["drone_id"] = drone_id;
  kw["timeout"] = timeout.is_none() ? video_cfg.attr("timeout_sec") : timeout;
  if (with_buffer) kw["buffer_size"] = buffer_size.is_none() ? video_cfg.attr("buffer_size") : buffer_size;
  py::object types = py::module_::import("tarvik.video.types");
  py::object result = types.attr("StreamConfig")(**kw);
  types.attr("_set_rtp_base_port")(result, network.attr("rtp_base_port"));
  // A port outside the UDP range fails here, not at the start (where FFmpeg would take it
  // modulo 65536); a port of another kind is left to the start, as before.
  py::object port = result.attr("rtp_port");
  if (PyLong_Check(port.ptr())) checked_port(port);
  if (limit) *limit = picture_limit(video_cfg);
  return result;
}

template <class T, class Cls>
void bind_surface(Cls& cls) {
  cls.def("start", [](py::object self, bool blocking) { self.cast<T&>().start(self, blocking); },
          py::arg("blocking") = false, "Starts a run of the decode thread; with blocking, returns when it has ended.")
      .def("stop", [](T& r, Typed<"float | None"> timeout) { r.stop(timeout); }, py::arg("timeout") = 5.0,
           "Asks the decode thread to end, waits for it at most `timeout` seconds, and reports STOPPED; once the run "
           "has ended, the windows of the receiver's VideoDisplay callbacks close.")
      .def("wait", [](T& r) { r.wait(); }, "Waits until the decode thread has ended.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](T& r, Typed<"type[BaseException] | None">, Typed<"BaseException | None">,
             Typed<"types.TracebackType | None">) {
            r.stop(py::float_(5.0));
            return py::none();
          },
          py::arg("exc_type") = py::none(), py::arg("exc_val") = py::none(), py::arg("exc_tb") = py::none())
      .def("add_callback", [](T& r, Typed<"FrameCallback"> cb) { r.add_callback(std::move(cb)); }, py::arg("callback"))
      .def("remove_callback", [](T& r, Typed<"FrameCallback"> cb) { return r.remove_callback(cb); }, py::arg("callback"))
      .def("clear_callbacks", [](T& r) { r.clear_callbacks(); })
      .def("get_buffered_frames",
           [](T& r, Typed<"int | None"> count) -> Typed<"list[Frame]"> { return Typed<"list[Frame]">(r.buffered_frames(count)); },
           py::arg("count") = py::none())
      .def_property_readonly("state", [](T& r) { return r.core().state(); })
      .def_property_readonly("is_streaming", [](T& r) { return r.core().state() == video::StreamState::Streaming; })
      .def_property_readonly("fps", [](T& r) { return r.core().fps(); })
      .def_property_readonly("frame_count", [](T& r) { return r.core().frame_count(); })
      .def_property_readonly("latest_frame", [](T& r) -> Typed<"Frame | None"> { return Typed<"Frame | None">(r.stored_frames().second); })
      .def_property_readonly("last_error", [](T& r) { return r.core().last_error(); })
      .def_property_readonly("skipped_packets", [](T& r) { return r.core().skipped_packets(); },
                             "Packets of this run that the decoder rejected as invalid data (skipped).")
      .def_property_readonly("skipped_frames", [](T& r) { return r.core().skipped_frames(); },
                             "Pictures of this run passed over for newer ones because the callbacks fell behind.")
      .def_property_readonly("_callbacks", [](T& r) { return py::cast(r.callbacks()); })
      .def("__aiter__", [](py::object self) -> Typed<"FrameStream"> {
        return Typed<"FrameStream">(video::bind::receiver_frames(
            self, [self] { return self.cast<T&>().stored_frames(); },
            [self] { return self.cast<T&>().core().running(); }, self.cast<T&>().frames_bell()));
      }, "`async for frame in receiver`: see FrameStream.")
      .def_property_readonly("_gil_held_seconds", [](T& r) { return r.gil_held_seconds(); },
                             "Time the decode threads held the GIL, summed over every frame.");
}

}  // namespace

TARVIK_PY_MODULE(video_stream, "tarvik.video.stream", m) {
  // The receivers need FFmpeg (and OpenCV): without the runtime, loading fails with ImportError.
  video::bind::runtime();
  py::module_::import("numpy");
  py::module_ types = py::module_::import("tarvik.video.types");
  py::module_ config = py::module_::import("tarvik.config");
  m.attr("DroneConfig") = config.attr("DroneConfig");
  m.attr("resolve_config") = config.attr("resolve_config");
  for (const char* name : {"Frame", "FrameCallback", "StreamState", "StreamConfig"}) m.attr(name) = types.attr(name);

  video::bind::add_frame_streams(m);

  py::class_<PyRtspStream> rtsp(m, "RTSPStream", "Threaded receiver for any RTSP address.");
  rtsp.def(py::init([](Typed<"str"> url, Typed<"float | None"> timeout, Typed<"int"> buffer_size, Typed<"bool"> tcp_transport) {
             auto stream = std::make_unique<PyRtspStream>(std::move(url), std::move(timeout), buffer_size,
                                                          std::move(tcp_transport));
             stream->limit = process_picture_limit();
             return stream;
           }),
           py::arg("url"), py::arg("timeout") = 10.0, py::arg("buffer_size") = 10, py::arg("tcp_transport") = true)
      .def_property_readonly("url", [](PyRtspStream& r) -> Typed<"str"> { return Typed<"str">(r.url); });
  bind_surface<PyRtspStream>(rtsp);

  py::class_<PyVideoStream> stream(m, "VideoStream", "Threaded receiver of the drone's RTP/H.264 stream.");
  stream
      .def(py::init([](Typed<"str | None"> drone_ip, Typed<"int"> drone_id, Typed<"float | None"> timeout,
                       Typed<"int | None"> buffer_size, Typed<"DroneConfig | None"> config, bool whole_only) {
             video::PictureLimit limit;
             py::object cfg = stream_config(drone_ip, drone_id, timeout, buffer_size, config, true, &limit);
             auto stream = std::make_unique<PyVideoStream>(cfg, cfg.attr("buffer_size"));
             stream->limit = limit;
             stream->whole_only = whole_only;
             return stream;
           }),
           py::arg("drone_ip") = py::none(), py::arg("drone_id") = 1, py::arg("timeout") = py::none(),
           py::arg("buffer_size") = py::none(), py::arg("config") = py::none(), py::kw_only(),
           py::arg("whole_only") = true)
      .def_property(
          "config", [](PyVideoStream& r) -> Typed<"StreamConfig"> { return Typed<"StreamConfig">(r.config); },
          [](PyVideoStream& r, Typed<"StreamConfig"> value) { r.config = std::move(value); })
;
  bind_surface<PyVideoStream>(stream);

  py::class_<PySimpleIterator>(m, "_VideoStreamIterator")
      .def("__iter__", [](py::object self) -> Typed<"Self"> { return Typed<"Self">(self); })
      .def("__next__", [](PySimpleIterator& it) -> Typed<"Frame"> { return Typed<"Frame">(it.next()); })
      .def("close", &PySimpleIterator::close)
      .def("_request_stop", &PySimpleIterator::request_stop,
           "Asks a read in progress on another thread to end; returns at once.")
      .def_property_readonly("skipped_packets", &PySimpleIterator::skipped_packets)
      .def_property_readonly("skipped_frames", &PySimpleIterator::skipped_frames,
                             "Pictures passed over for newer ones because the application fell behind.");

  py::class_<PySimpleReader>(m, "VideoStreamSimple", "Receiver without a thread: iterate it for frames.")
      .def(py::init([](Typed<"str | None"> drone_ip, Typed<"int"> drone_id, Typed<"float | None"> timeout,
                       Typed<"DroneConfig | None"> config, bool whole_only) {
             video::PictureLimit limit;
             py::object cfg = stream_config(drone_ip, drone_id, timeout, py::none(), config, false, &limit);
             return std::make_unique<PySimpleReader>(cfg, limit, whole_only);
           }),
           py::arg("drone_ip") = py::none(), py::arg("drone_id") = 1, py::arg("timeout") = py::none(),
           py::arg("config") = py::none(), py::kw_only(), py::arg("whole_only") = true)
      .def_property(
          "config", [](PySimpleReader& r) -> Typed<"StreamConfig"> { return Typed<"StreamConfig">(r.config); },
          [](PySimpleReader& r, Typed<"StreamConfig"> value) { r.config = std::move(value); })
      .def_property_readonly("_container", &PySimpleReader::container)
      .def("__iter__", [](py::object self) { return PySimpleIterator(self); })
      .def("__aiter__", [](py::object self) -> Typed<"SimpleFrameStream"> {
        return Typed<"SimpleFrameStream">(video::bind::simple_frames(self));
      }, "`async for frame in reader`: see SimpleFrameStream.")
      .def("close", &PySimpleReader::close)
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](PySimpleReader& r, Typed<"type[BaseException] | None">, Typed<"BaseException | None">,
             Typed<"types.TracebackType | None">) { r.close(); },
          py::arg("exc_type") = py::none(), py::arg("exc_val") = py::none(), py::arg("exc_tb") = py::none());

  // Decode threads end before the interpreter does: every stream is asked to stop first, then all
  // are waited for together, within one limit.
  tarvik::bind::at_exit(tarvik::exit_steps::Step::video_receivers, [] {
    std::vector<py::object> held;
    std::vector<PyReceiver*> asked;
    for (PyReceiver* r : g_receivers.snapshot())  // none goes away while the GIL is held here
      if (r->ask_stop_for_exit(held)) asked.push_back(r);
    {
      tarvik::bind::GilRelease nogil;
      const auto end = tarvik::WaitClock::now() + std::chrono::seconds(5);
      for (PyReceiver* r : asked)
        if (!r->core().wait_all_ended(until(end))) break;
    }
  });
}
