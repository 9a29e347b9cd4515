// Velkiron: the drone's stored photos, videos and logs over HTTP (listing, addresses, deletion,
// download with progress) and the photo capture; no connection needed. Downloads go through a
// part file renamed into place when complete (docs/dev/facade.md).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bind/interruptible.hpp"
#include "tarvik/core/percent_encoding.hpp"
#include "tarvik/core/utf8.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"
#include "velkiron/http_client.hpp"

namespace velkiron {

namespace {

using namespace pybind11::literals;

const Name kMediaTimeout("_media_timeout"), kDownloadTimeout("_download_timeout"), kMediaType("MediaType"),
    kMediaFile("MediaFile"), kPath("Path");

constexpr std::size_t kMaxListingBytes = 16u << 20;
constexpr double kPhotoPollS = 0.5;
constexpr int kPhotoCommand = 5;

// One kind of stored file and the names that go with it.
struct Kind {
  const char* member;       // MediaType member
  const char* drone_dir;    // the drone's folder of this kind
  const char* url_dir;      // the download address of a bare name
  const char* list;         // public listing method
  const char* single_delete;
  const char* single_download;
  const char* summary;      // bulk deletion line
  const char* not_found;    // download by a name that is not listed
};

constexpr Kind kPhotos{"PHOTO", "/sdcard/picture/", "/picture/", "list_photos", "delete_photo", "download_photo",
                       "Bulk delete photos: ", "Photo not found: "};
constexpr Kind kVideos{"VIDEO", "/sdcard/video/", "/video/", "list_videos", "delete_video", "download_video",
                       "Bulk delete videos: ", "Video not found: "};
constexpr Kind kLogs{"LOG", "/sdcard/log/", nullptr, "list_logs", "delete_log", "download_log",
                     "Bulk delete logs: ", "Log not found: "};

// Listings that failed on this thread so far (the photo capture tells a failed listing from an
// empty one by it; the listing is reached through the facade object, so the call is journalled).
thread_local unsigned long t_list_failures = 0;

std::string utf8(py::handle text) {
  py::object s = py::str(text);
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// What could end, forge or reorder a line on a terminal or in a log: C0 and C1 controls (a C1
// CSI starts an escape sequence), line and paragraph separators, the marks that reorder text
// (bidi embeddings, overrides, isolates and marks) and lone surrogates.
bool breaks_line(Py_UCS4 c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c ||
         c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0xd800 && c <= 0xdfff);
}

// The text with what could end or forge a log line escaped (line breaks and other control
// characters, lone surrogates): names and texts from the drone stand inside these lines.
py::str one_line(const py::str& text) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t i = 0;
  while (i < n && !breaks_line(PyUnicode_READ(kind, data, i))) ++i;
  if (i == n) return text;
  std::string out;
  for (i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!breaks_line(c)) {
      tarvik::append_utf8(out, c);
      continue;
    }
    char esc[8];
    if (c == '\n') std::snprintf(esc, sizeof esc, "\\n");
    else if (c == '\r') std::snprintf(esc, sizeof esc, "\\r");
    else if (c < 0x100) std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
    else std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    out += esc;
  }
  return py::str(out);
}

void end_bar_line(py::handle logger, const char* level);

// A line on the facade's logger (when it has one), made from library texts and parts masked as
// they came (concat), then kept to one line. A download bar drawn on this thread ends its line
// first: the log line starts on its own.
void say(py::handle self, const char* level, const py::str& text) {
  py::object logger = field(self, kLog);
  if (logger.is_none()) return;
  end_bar_line(logger, level);
  tarvik::bind::call_user_method(logger, level, {one_line(text)});  // see log()
}

// The parts of a log line joined, each masked as it came (a name or a server's text read alone,
// so that a value on the next line of a name is read below its own key).
py::str concat(std::initializer_list<py::handle> parts) {
  py::str out("");
  for (py::handle p : parts) out = py::str(out.attr("__add__")(masked_str(py::str(p))));
  return out;
}

double seconds_field(py::handle self, const Name& name) {
  double s = PyFloat_AsDouble(field(self, name).ptr());
  if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return s;
}

py::object media_type(const char* member) { return global(kMediaType).attr(member); }

py::object http_port(py::handle self) { return field(self, kConfig).attr("network").attr("http_port"); }

std::string decimal(py::handle v) {
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  return py::str(i).cast<std::string>();
}

// "http://" + _drone_ip + ":" + http_port
std::string base_url(py::handle self) {
  return "http://" + utf8(field(self, kDroneIp)) + ":" + decimal(http_port(self));
}

struct Answer {
  long status = 0;
  std::string reason;
  bool stopped = false;  // the sink stopped the transfer
};

Answer answer_of(const http::Get& get) { return {get.result(), get.reason(), get.stopped_by_sink()}; }

// One GET with the GIL released; Ctrl-C ends it. Throws http::RequestError on failure.
Answer http_get(const std::string& url, http::Options options, http::Sink sink) {
  http::Get get(url, options, std::move(sink));
  tarvik::bind::wait_interruptibly(std::nullopt, [&](tarvik::WaitClock::time_point until) { return get.run_until(until); });
  return answer_of(get);
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

class Progress;
Answer http_get_reporting(const std::string& url, http::Options options, http::Sink sink, Progress& progress, int slot);

// ---- listing and addresses ----------------------------------------------------------------------

// The listing of one page: the files in the answer's order, or nullopt when the request failed
// (logged as "Failed to list <KIND>: ...").
std::optional<py::list> fetch_listing(py::handle self, py::handle type, py::handle page) {
  std::string url = base_url(self) + "/http.cgi?media_type=" + decimal(type) + "&page=" + tarvik::url::encoded(utf8(page));
  auto failed = [&](const py::object& error_text) -> std::optional<py::list> {
    ++t_list_failures;
    py::object name = py::getattr(type, "name", py::str(type));
    say(self, "error", concat({py::str("Failed to list "), name, py::str(": "), error_text}));
    return std::nullopt;
  };
  py::object answer;
  try {
    std::string body;
    bool too_big = false;
    http_get(url, {seconds_field(self, kMediaTimeout), true}, [&](std::string_view piece) {
      if (body.size() + piece.size() > kMaxListingBytes) {
        too_big = true;
        return false;
      }
      body.append(piece);
      return true;
    });
    if (too_big) throw http::RequestError("the answer is larger than 16 MiB for url: " + url);
    answer = py::module_::import("json").attr("loads")(py::bytes(body));
  } catch (const http::RequestError& e) {
    return failed(py::str(e.what()));
  } catch (py::error_already_set& e) {
    // A body that is no JSON (or no UTF-8 text) fails the request like a broken answer.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    return failed(py::str(concat({py::str("invalid JSON answer: "), e.value()})));
  }
  if (!PyDict_Check(answer.ptr())) throw py::value_error("the media listing answer is not a JSON object");
  py::object snaplist = answer.attr("get")("snaplist", py::list());
  if (!PyList_Check(snaplist.ptr())) throw py::value_error("the media listing's snaplist is not a JSON array");
  py::object from_snap_info = global(kMediaFile).attr("from_snap_info");
  py::list files;
  for (py::handle entry : snaplist) files.append(from_snap_info(entry, type));
  return files;
}

py::list list_media(py::handle self, py::handle type, py::handle page) {
  std::optional<py::list> files = fetch_listing(self, type, page);
  return files ? *files : py::list();
}

py::object get_media_dir(py::handle self, py::handle type) {
  if (type.equal(media_type("PHOTO"))) return field(self, kPhotoDir);
  if (type.equal(media_type("VIDEO"))) return field(self, kVideoDir);
  return field(self, kLogDir);
}

// The address of a file: from a bare name, or from the MediaFile's own path.
// `item` is the argument `param` of get_<noun>_url.
py::object media_url(py::handle self, const Kind& kind, py::handle item, const char* param, const char* noun) {
  if (!is_text(item) && !py::isinstance(item, global(kMediaFile)))
    throw py::type_error(std::string("get_") + noun + "_url() argument '" + param + "' must be a MediaFile or str, not " +
                         Py_TYPE(item.ptr())->tp_name);
  if (is_text(item)) {
    std::string name = utf8(item);
    if (name.empty() || name == "." || name == "..") throw py::value_error("not a file name: " + py::repr(item).cast<std::string>());
    return py::str(base_url(self) + kind.url_dir + tarvik::url::encoded(name));
  }
  return item.attr("get_download_url")(field(self, kDroneIp), http_port(self));
}

// ---- deletion -------------------------------------------------------------------------------------

bool delete_media(py::handle self, py::handle file) {
  py::object name = file.attr("name");
  std::string url = base_url(self) + "/http.cgi?del_type=" + decimal(file.attr("media_type")) +
                    "&filename=" + tarvik::url::encoded(utf8(name));
  Answer answer;
  try {
    answer = http_get(url, {seconds_field(self, kMediaTimeout), false}, [](std::string_view) { return true; });
  } catch (const http::RequestError& e) {
    say(self, "error", concat({py::str("Failed to delete "), name, py::str(": "), py::str(e.what())}));
    return false;
  }
  const long status = answer.status;
  const std::string& reason = answer.reason;
  if (status >= 400) {  // the drone refused: a failure, not a deletion
    std::string text = "HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
    say(self, "error", concat({py::str("Failed to delete "), name, py::str(": "), py::str(text)}));
    return false;
  }
  say(self, "info", concat({py::str("Deleted "), name, py::str(" from drone")}));
  return true;
}

py::object as_media_file(const Kind& kind, py::handle item) {
  if (!is_text(item)) return py::reinterpret_borrow<py::object>(item);
  py::str path(py::str(kind.drone_dir).attr("__add__")(item));
  return global(kMediaFile)("name"_a = item, "path"_a = path, "date"_a = "", "size"_a = "",
                            "media_type"_a = media_type(kind.member));
}

py::tuple delete_all(py::handle self, const Kind& kind) {
  py::object files = self.attr(kind.list)();
  py::object single = self.attr(kind.single_delete);
  long deleted = 0, failed = 0;
  for (py::handle f : files) (truthy(single(f)) ? deleted : failed) += 1;
  say(self, "info",
      py::str(std::string(kind.summary) + std::to_string(deleted) + " deleted, " + std::to_string(failed) + " failed"));
  return py::make_tuple(deleted, failed);
}


// ---- progress ------------------------------------------------------------------------------------

// What a download reports as it goes (the `progress` keyword): nothing, the caller's callable
// (bytes done, total or None; from the caller's thread, at most 10 times a second, the last call
// with every byte), or the library's one-line bar on sys.stderr when it is a terminal (None: once
// the transfer passes 1 MB; True: whatever its size). A bulk download is one Progress over all its files.
class Progress;

// The bulk download under way on this thread: a single download called with progress=None (by
// a replaced download_* method that takes no `progress`, through super()) reports to it.
thread_local Progress* t_bulk = nullptr;

// No bulk on this thread while user code runs from a Progress (its callable, its stream): a
// download the callable starts reports on its own.
struct OutsideBulk {
  Progress* before = t_bulk;
  OutsideBulk() { t_bulk = nullptr; }
  ~OutsideBulk() { t_bulk = before; }
  OutsideBulk(const OutsideBulk&) = delete;
  OutsideBulk& operator=(const OutsideBulk&) = delete;
};

// Shared: a bulk hands itself to its single downloads, which a replaced method may run on
// threads of its own that outlive the bulk's call; each holder keeps it alive.
class Progress : public std::enable_shared_from_this<Progress> {
 public:
  enum class Mode { Off, Auto, Bar, Call };
  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr long long kBarFrom = 1000000;  // bytes: the bar of `None` is for transfers above 1 MB

  Progress(Mode mode, py::object callback, int files) : mode_(mode), callback_(std::move(callback)), files_(files) {
    if (mode_ == Mode::Auto || mode_ == Mode::Bar) {
      stream_ = py::module_::import("sys").attr("stderr");
      // Never into a pipe or a file: a pipe nobody reads would hold the download.
      if (stream_.is_none() || !is_terminal(stream_)) mode_ = Mode::Off;
      else open_terminal();
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Ends a bar left open (an error or Ctrl-C on the way out) on its own line.
  ~Progress() {
    if (drawn_) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      write("\n");
      PyErr_Restore(type, value, tb);
    }
    showing(false);
  }

  // From the `progress` argument of `method`.
  static std::shared_ptr<Progress> of_argument(py::handle arg, const char* method, int files) {
    if (arg.is_none()) return std::make_shared<Progress>(Mode::Auto, py::none(), files);
    if (PyBool_Check(arg.ptr()))
      return std::make_shared<Progress>(arg.ptr() == Py_True ? Mode::Bar : Mode::Off, py::none(), files);
    if (is_numpy_bool(arg)) {  // np.True_ / np.False_ as the bools they stand for
      const int truth = PyObject_IsTrue(arg.ptr());
      if (truth < 0) throw py::error_already_set();
      return std::make_shared<Progress>(truth ? Mode::Bar : Mode::Off, py::none(), files);
    }
    if (PyCapsule_CheckExact(arg.ptr()) && PyCapsule_GetName(arg.ptr()) &&
        std::string_view(PyCapsule_GetName(arg.ptr())) == kEndedCapsule)
      throw py::type_error(std::string(method) +
                           "(): progress must be None, a bool or a callable, not 'PyCapsule' (the progress of a bulk "
                           "download that has ended)");
    if (PyCallable_Check(arg.ptr())) {
      // A coroutine function's call only makes a coroutine, which nothing would ever run.
      // An object whose __call__ is a coroutine function is one too.
      py::object inspect = py::module_::import("inspect");
      py::object call = py::getattr(py::type::handle_of(arg), "__call__", py::none());
      if (py::bool_(inspect.attr("iscoroutinefunction")(arg)) ||
          (!PyFunction_Check(arg.ptr()) && !PyMethod_Check(arg.ptr()) && !call.is_none() &&
           py::bool_(inspect.attr("iscoroutinefunction")(call))))
        throw py::type_error(std::string(method) + "(): progress must be a plain callable, not a coroutine function (async def)");
      return std::make_shared<Progress>(Mode::Call, py::reinterpret_borrow<py::object>(arg), files);
    }
    throw py::type_error(std::string(method) + "(): progress must be None, a bool or a callable, not '" +
                         Py_TYPE(arg.ptr())->tp_name + "'");
  }

  static bool is_numpy_bool(py::handle arg) {
    PyTypeObject* t = Py_TYPE(arg.ptr());
    const std::string_view name(t->tp_name);
    return name == "numpy.bool_" || name == "numpy.bool";
  }

  bool off() const noexcept { return mode_ == Mode::Off; }
  py::handle stream() const noexcept { return stream_; }

  // A new file of the transfer; `label` names it on the bar. Its slot: the files of a bulk that a
  // relay hands to workers run at once, each adding its own bytes to the whole once.
  int begin_file(std::string label) {
    const int slot = ++file_;
    active_[slot] = 0;
    file_done_ = 0;
    file_total_ = -1;
    label_ = std::move(label);
    return slot;
  }
  // A file of a bulk that was refused (never begun): counted among the files all the same.
  void refuse() { ++file_; }
  // The file of `slot` has ended: its bytes stay in the whole.
  void end_file(int slot) noexcept {
    auto at = active_.find(slot);
    if (at == active_.end()) return;
    done_before_ += at->second;
    active_.erase(at);
  }
  // Files begun and not ended (a relay's workers).
  std::size_t active() const noexcept { return active_.size(); }
  // Where the file of `slot` stands; GIL held, on the caller's thread. Reports at most every
  // 100 ms; `last` reports the end of the whole transfer.
  void update(int slot, long long file_done, long long file_total, bool last) {
    auto at = active_.find(slot);
    if (at != active_.end()) at->second = file_done;
    file_done_ = file_done;
    file_total_ = file_total;
    report(last);
  }
  void report(bool last) {
    if (mode_ == Mode::Off) return;
    const auto now = std::chrono::steady_clock::now();
    const bool due = !reported_ || now - last_report_ >= kInterval;
    if (mode_ == Mode::Call) {
      if (last && reported_ && done() == reported_done_ && total() == reported_total_) return;  // said already
      if (last) {
        if (reported_ && now - last_report_ < kInterval)  // the rate holds for the last call too
          tarvik::bind::sleep_interruptibly(std::chrono::duration<double>(kInterval - (now - last_report_)).count());
      } else if (!due) {
        return;
      }
      last_report_ = std::chrono::steady_clock::now();
      reported_ = true;
      reported_done_ = done();
      reported_total_ = total();
      const long long total = this->total();
      py::int_ done_now(done());
      py::object total_now = total < 0 ? py::object(py::none()) : py::object(py::int_(total));
      OutsideBulk outside;
      py::object got = tarvik::bind::call_user(callback_, {done_now, total_now});  // may end this thread at exit
      PyTypeObject* type = Py_TYPE(got.ptr());
      if (PyCoro_CheckExact(got.ptr()) || (type->tp_as_async && type->tp_as_async->am_await)) {
        // A coroutine nothing would ever run: closed (no "never awaited" warning) and refused.
        if (PyCoro_CheckExact(got.ptr())) tarvik::bind::call_user_method(got, "close", {});
        throw py::type_error("progress must be a plain callable: it returned " + std::string(Py_TYPE(got.ptr())->tp_name) +
                             " (a coroutine), which nothing would run");
      }
      return;
    }
    if (!due && !last) return;
    if (mode_ == Mode::Auto && !drawn_) {
      if (done() <= kBarFrom && (file_total_ <= kBarFrom || last)) return;  // small: no bar
    }
    last_report_ = now;
    reported_ = true;
    draw();
  }
  // The transfer is over: the last report (every byte), then the bar's line ends.
  void finish() {
    finished_ = true;
    report(true);
    end();
  }
  // The transfer it stood for has finished (a bulk's call returned): a single download of it
  // that ends later reports its own last byte.
  bool finished() const noexcept { return finished_; }
  void end() {
    if (drawing_here()) t_drawing.reset();
    if (drawn_) {
      drawn_ = false;
      write("\n");
    }
    showing(false);
  }

  // The bar drawn on this thread now (its line not yet ended), or none.
  static thread_local std::weak_ptr<Progress> t_drawing;
  bool drawing_here() const { return t_drawing.lock().get() == this; }
  // The name of a bulk's capsule once the bulk has ended.
  static constexpr const char* kEndedCapsule = "velkiron.bulk_progress.ended";

 private:
  long long done() const {
    long long sum = done_before_;
    for (const auto& [slot, bytes] : active_) sum += bytes;
    return sum;
  }
  // The whole transfer's size when known: one file's Content-Length (a bulk: unknown).
  long long total() const { return files_ == 1 ? file_total_ : -1; }

  static bool is_terminal(const py::object& stream) {
    try {
      return py::bool_(tarvik::bind::call_user_method(stream, "isatty", {}));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return false;
    }
  }

  static std::string size_text(long long n) {
    char buf[32];
    if (n >= 1000000000) std::snprintf(buf, sizeof buf, "%.2f GB", n / 1e9);
    else if (n >= 1000000) std::snprintf(buf, sizeof buf, "%.1f MB", n / 1e6);
    else if (n >= 1000) std::snprintf(buf, sizeof buf, "%.0f kB", n / 1e3);
    else std::snprintf(buf, sizeof buf, "%lld B", n);
    return buf;
  }

  // The width of the terminal the bar is drawn on (the stream's own, read at every draw, so a
  // resized window, SIGWINCH, is followed); else $COLUMNS; else 80.
  int columns() const {
    int width = 0;
    try {
      const int fd = py::object(tarvik::bind::call_user_method(stream_, "fileno", {})).cast<int>();
      winsize ws{};
      if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0) width = ws.ws_col;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {
    }
    if (width <= 0) {
      const char* env = std::getenv("COLUMNS");
      width = env ? std::atoi(env) : 0;
    }
    return width > 0 ? std::clamp(width, 20, 400) : 80;
  }

  // Bars on the screen now, of every thread: past one, each single download's bar names its file.
  static inline std::atomic<int> s_showing{0};
  void showing(bool on) {
    if (on == counted_) return;
    counted_ = on;
    s_showing.fetch_add(on ? 1 : -1);
  }

  // The terminal under the stream, written as tarvik's line writer writes, never blocking (a
  // description of its own, the program's left as it is): a paused terminal (Ctrl-S) or one
  // nobody drains then drops a frame of the bar, never holds the download. None (a stream with no
  // descriptor): the stream's own write.
  void open_terminal() {
    try {
      const int fd = py::object(tarvik::bind::call_user_method(stream_, "fileno", {})).cast<int>();
      if (fd >= 0 && ::isatty(fd)) terminal_ = fd;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {
    }
  }

  // Straight to the terminal, never waiting: what it cannot take now is dropped (the next frame
  // redraws the whole line from its start). The end of the bar's line waits a little for room.
  void write_terminal(const std::string& text) {
    std::string_view rest(text);
    for (int tries = 0; !rest.empty();) {
      const long n = write_now(terminal_, std::string(rest));
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0) {  // the terminal is gone: no bar
        mode_ = Mode::Off;
        drawn_ = false;
        if (drawing_here()) t_drawing.reset();
        return;
      }
      if (text != "\n" || ++tries > 5) return;  // a frame: dropped
      tarvik::bind::GilRelease nogil;
      pollfd p{terminal_, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }

  void draw() {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string line;
    showing(true);
    if (files_ > 1) line += "[" + std::to_string(std::min(file_, files_)) + "/" + std::to_string(files_) + " files] ";
    else if (s_showing.load() > 1 && !label_.empty()) line += label_.substr(0, tarvik::utf8_head(label_, 40)) + ": ";
    const long long whole = file_total_;  // the bar fills for the current file
    const long long here = files_ == 1 ? done() : file_done_;
    std::string tail = " " + size_text(done());
    if (total() >= 0) tail += " / " + size_text(total());
    if (secs > 0.2) tail += "  " + size_text(static_cast<long long>(done() / secs)) + "/s";
    const int width = columns() - 1;
    int bar = std::min(30, width - static_cast<int>(line.size() + tail.size()) - 7);
    if (bar >= 5 && whole > 0) {
      const double frac = std::clamp(static_cast<double>(here) / static_cast<double>(whole), 0.0, 1.0);
      const int fill = static_cast<int>(frac * bar);
      line += "[" + std::string(static_cast<std::size_t>(fill), '#') + std::string(static_cast<std::size_t>(bar - fill), '-') + "]";
      char pct[8];
      std::snprintf(pct, sizeof pct, "%4.0f%%", frac * 100);
      line += pct;
    }
    line += tail;
    if (files_ > 1 && !label_.empty() && static_cast<int>(line.size() + label_.size()) + 2 < width) line += "  " + label_;
    if (static_cast<int>(line.size()) > width) line.resize(tarvik::utf8_head(line, static_cast<std::size_t>(width)));
    std::string out = "\r" + line;
    if (static_cast<int>(line.size()) < shown_) out += std::string(static_cast<std::size_t>(shown_ - static_cast<int>(line.size())), ' ');
    shown_ = static_cast<int>(line.size());
    drawn_ = true;
    t_drawing = weak_from_this();
    write(out);
  }

  // Writes to the stream; a stream that fails ends the bar (the transfer goes on).
  void write(const std::string& text) {
    if (mode_ == Mode::Off || stream_.is_none()) return;
    if (terminal_ >= 0) {
      write_terminal(text);
      return;
    }
    OutsideBulk outside;
    PyObject* r = nullptr;
    if (PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")) {
      static const Name kWrite("write"), kFlush("flush");
      // A stream's write may let go of the GIL: at the interpreter's end the thread parks there.
      PyObject* stream = stream_.ptr();
      r = tarvik::bind::user_code([&] { return PyObject_CallMethodOneArg(stream, kWrite.ptr(), s); });
      Py_DECREF(s);
      if (r) {
        Py_DECREF(r);
        r = tarvik::bind::user_code([&] { return PyObject_CallMethodNoArgs(stream, kFlush.ptr()); });
      }
    }
    if (!r) {
      const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      PyErr_Clear();
      if (interrupt) PyErr_SetInterruptEx(SIGINT);  // the program's, at the next check
      mode_ = Mode::Off;
      drawn_ = false;
      if (drawing_here()) t_drawing.reset();
      return;
    }
    Py_DECREF(r);
  }

  Mode mode_;
  py::object callback_;
  py::object stream_ = py::none();
  int files_;
  int file_ = 0;
  long long done_before_ = 0;              // of the files that have ended
  std::map<int, long long> active_;        // slot: bytes of each file under way
  long long file_done_ = 0, file_total_ = -1;  // the file last reported (the bar's)
  long long reported_done_ = -1, reported_total_ = -1;  // what the callable was last given
  std::string label_;
  bool reported_ = false, drawn_ = false, finished_ = false, counted_ = false;
  int shown_ = 0;
  int terminal_ = -1;  // the terminal's descriptor, or -1
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), last_report_{};
};

thread_local std::weak_ptr<Progress> Progress::t_drawing;

// Whether a line at `level` on `logger` reaches `stream`: the logger takes the level and one of
// its handlers (or a parent's, while they propagate) writes to that stream; with no handler at
// all, logging's last resort writes to sys.stderr.
// Two streams over one file descriptor (sys.stderr and a handler's os.fdopen(2)).
bool same_descriptor(py::handle a, py::handle b) {
  try {
    return py::hasattr(a, "fileno") && py::hasattr(b, "fileno") &&
           py::object(a.attr("fileno")()).cast<long>() == py::object(b.attr("fileno")()).cast<long>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

bool logs_to(py::handle logger, int level, py::handle stream) {
  if (!py::bool_(tarvik::bind::call_user_method(logger, "isEnabledFor", {py::int_(level)}))) return false;
  bool any = false;
  for (py::object at = py::reinterpret_borrow<py::object>(logger); !at.is_none();) {
    if (!py::hasattr(at, "handlers")) return true;  // not a logging.Logger: it may write anywhere
    for (py::handle h : py::list(at.attr("handlers"))) {
      any = true;
      if (py::getattr(h, "level", py::int_(0)).cast<int>() > level) continue;
      py::object to = py::getattr(h, "stream", py::none());
      if (to.is(stream) || (!to.is_none() && same_descriptor(to, stream))) return true;
    }
    if (!py::bool_(py::getattr(at, "propagate", py::bool_(false)))) break;
    at = py::getattr(at, "parent", py::none());
  }
  if (any) return false;
  py::object last = py::module_::import("logging").attr("lastResort");
  return !last.is_none() && level >= py::getattr(last, "level", py::int_(0)).cast<int>();
}

// Ends the line of a bar drawn on this thread before `logger` writes a line at `level` to the
// bar's stream (a line that goes elsewhere, or a level left out, keeps the bar on its line).
void end_bar_line(py::handle logger, const char* level) {
  std::shared_ptr<Progress> bar = Progress::t_drawing.lock();
  if (!bar) return;
  const std::string_view l(level);
  const int number = l == "debug" ? 10 : l == "info" ? 20 : l == "warning" ? 30 : 40;
  bool shared = true;
  try {
    shared = logs_to(logger, number, bar->stream());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const py::cast_error&) {  // a handler's level that is no int: the line may come here
  }
  if (shared && bar->drawing_here()) bar->end();
}

// The Progress behind a bulk download, handed to its single downloads as a capsule.
constexpr const char* kBulkCapsule = "velkiron.bulk_progress";

// One GET like http_get, reporting to `progress` between slices of at most 100 ms (GIL held).
Answer http_get_reporting(const std::string& url, http::Options options, http::Sink sink, Progress& progress, int slot) {
  long long received = 0;  // written by the sink on this thread while the GIL is let go
  http::Get get(url, options, [&received, inner = std::move(sink)](std::string_view piece) {
    if (!inner(piece)) return false;
    received += static_cast<long long>(piece.size());
    return true;
  });
  for (;;) {
    const bool done = tarvik::bind::wait_interruptibly(
        std::chrono::duration<double>(Progress::kInterval).count(),
        [&](tarvik::WaitClock::time_point until) { return get.run_until(until); });
    if (done) break;
    progress.update(slot, received, get.content_length(), false);
    tarvik::bind::check_signals();
  }
  progress.update(slot, received, get.content_length(), false);  // what came, also of a failed request
  return answer_of(get);
}

// ---- download --------------------------------------------------------------------------------------

[[noreturn]] void raise_os_error(int err, py::handle filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

std::string fs_bytes(py::handle path) {
  py::object b = py::module_::import("os").attr("fsencode")(path);
  return b.cast<std::string>();
}

// Part files still open when the process exits: a daemon thread parked at the interpreter's end
// (bind/gil.hpp) never unwinds to remove its own, so the process does it at exit() (after the
// interpreter ended, when no parked thread can commit any more: remove_part_files, the exit step
// part_files). Each entry names the process that made it: a forked child's exit leaves its
// parent's downloads alone.
struct OpenParts {
  std::mutex mutex;
  std::map<std::string, pid_t> paths;
};
OpenParts& open_parts() {
  static OpenParts* parts = new OpenParts();  // kept for the process's life: used at exit()
  return *parts;
}

// A new file beside the target, removed again unless committed.
class PartFile {
 public:
  explicit PartFile(const std::string& dir) {
    static std::atomic<unsigned long long> counter{0};
    static const unsigned long long seed = std::random_device{}() ^ (static_cast<unsigned long long>(getpid()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "/.velkiron-%016llx.part", seed + counter.fetch_add(0x9E3779B97F4A7C15ull));
      path_ = dir + name;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    OpenParts& o = open_parts();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.paths[path_] = ::getpid();
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && error_ == 0) ::unlink(path_.c_str());
    if (error_ == 0) {
      OpenParts& o = open_parts();
      std::lock_guard<std::mutex> lock(o.mutex);
      o.paths.erase(path_);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int open_error() const { return error_; }

  // Writes every byte (no GIL needed); false with write_error() set on failure.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error_ = errno;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int write_error() const { return write_error_; }

  // Closes the file and renames it to `target`; errno on failure, 0 when done.
  int commit(const std::string& target) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errno;
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    committed_ = true;
    return 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  int write_error_ = 0;
  bool committed_ = false;
};

// Fetches `url` into `target` (a Path) through a temporary file in its folder, which exists.
// The target path, or None after a request failure (logged); errors of the local file raise.
py::object fetch_into(py::handle self, py::handle name, const std::string& url, py::object target, Progress* progress,
                      bool* begun = nullptr) {
  std::string target_bytes = fs_bytes(target);
  PartFile part(fs_bytes(target.attr("parent")));
  if (part.open_error()) raise_os_error(part.open_error(), target);
  bool stopped = false;
  try {
    http::Sink sink = [&part](std::string_view piece) { return part.write(piece); };
    const http::Options options{seconds_field(self, kDownloadTimeout), true};
    if (progress && !progress->off()) {
      struct Ended {
        Progress& p;
        int slot;
        ~Ended() { p.end_file(slot); }
      } file{*progress, progress->begin_file(utf8(one_line(py::str(name))))};
      if (begun) *begun = true;
      stopped = http_get_reporting(url, options, std::move(sink), *progress, file.slot).stopped;
    } else {
      stopped = http_get(url, options, std::move(sink)).stopped;
    }
  } catch (const http::RequestError& e) {
    say(self, "error", concat({py::str("Failed to download "), name, py::str(": "), py::str(e.what())}));
    return py::none();
  }
  if (stopped) raise_os_error(part.write_error(), target);
  tarvik::bind::check_signals();  // cancelled (or Ctrl-C) as the last bytes came: nothing is put in place
  if (int err = part.commit(target_bytes)) raise_os_error(err, target);
  say(self, "info", concat({py::str("Downloaded "), name, py::str(" to "), target}));
  return target;
}

constexpr std::size_t kLongestName = 255;  // bytes of one file name (NAME_MAX)

// Why a name from the drone cannot be a local file name (empty when it can).
std::string unsafe_name(py::handle name) {
  if (!is_text(name)) return "the file name is not text";
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return "the file name holds a lone surrogate";
  }
  std::string n(text, static_cast<std::size_t>(size));
  if (n.empty() || n == "." || n == "..") return "not a file name";
  if (n.size() > kLongestName) return "the file name is longer than 255 bytes";
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return "the file name holds a path separator";
  if (n.find('\0') != std::string::npos) return "the file name holds a NUL character";
  return {};
}

// The download address, or None after logging why the file's path cannot be fetched.
std::optional<std::string> download_url(py::handle self, py::handle file) {
  try {
    return utf8(file.attr("get_download_url")(field(self, kDroneIp), http_port(self)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    say(self, "error", concat({py::str("Failed to download "), file.attr("name"), py::str(": "), e.value()}));
    return std::nullopt;
  }
}

py::object mkdirs(py::object folder) {
  folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  return folder;
}

py::object download_media(py::handle self, py::handle file, py::handle save_dir, Progress* progress = nullptr,
                          bool* begun = nullptr) {
  py::object name = file.attr("name");
  std::string unsafe = unsafe_name(name);
  if (!unsafe.empty()) {
    // The name masked as it came, then shown as its repr (not masked again: its escapes are no text).
    py::str shown = PyUnicode_Check(name.ptr()) ? py::repr(masked_str(name)) : masked_str(py::repr(name));
    py::str text = py::str(py::str("Failed to download ").attr("__add__")(shown));
    say(self, "error", py::str(text.attr("__add__")(concat({py::str(": "), py::str(unsafe)}))));
    return py::none();
  }
  py::object folder = save_dir.is_none() ? get_media_dir(self, file.attr("media_type")) : py::object(global(kPath)(save_dir));
  folder = mkdirs(global(kPath)(folder));
  std::optional<std::string> url = download_url(self, file);
  if (!url) return py::none();
  py::object target = folder.attr("__truediv__")(name);
  return fetch_into(self, name, *url, target, progress, begun);
}

// No dot after the first character of the last component: the path names a folder.
bool names_folder(py::handle path) {
  std::string last = utf8(py::object(path.attr("name")));
  return last.size() < 2 || last.find('.', 1) == std::string::npos;
}

py::object download_media_to_path(py::handle self, py::handle file, py::handle save_path) {
  if (save_path.is_none()) return download_media(self, file, py::none());
  py::object requested = global(kPath)(save_path);
  if (truthy(requested.attr("is_dir")()) || names_folder(requested)) return download_media(self, file, requested);
  // A file of another name: written there directly, never through the file's own name.
  mkdirs(requested.attr("parent"));
  std::optional<std::string> url = download_url(self, file);
  if (!url) return py::none();
  return fetch_into(self, file.attr("name"), *url, requested, nullptr);
}

// One file's share of a bulk's Progress, handed to the single download as a capsule (kBulkCapsule):
// it keeps the Progress alive however long a relay's worker runs, and says whether the file was
// begun or refused through it.
struct BulkTicket {
  std::shared_ptr<Progress> progress;
  bool settled = false;
};

// The single download under a bulk with no capsule (t_bulk) began or refused its file.
thread_local bool t_bulk_settled = false;

py::object download_one(py::handle self, const Kind& kind, py::handle item, py::handle save_dir, py::handle progress_arg) {
  // A bulk download hands its own Progress down; otherwise the argument makes one.
  std::shared_ptr<Progress> own, shared_bulk;  // this call's own; its share of a bulk's
  Progress* progress = nullptr;
  bool bulks = false;
  if (PyCapsule_IsValid(progress_arg.ptr(), kBulkCapsule)) {
    // The bulk's, kept alive by this call however long it runs.
    auto* ticket = static_cast<BulkTicket*>(PyCapsule_GetPointer(progress_arg.ptr(), kBulkCapsule));
    shared_bulk = ticket->progress;
    progress = shared_bulk.get();
    ticket->settled = true;
    // Once the bulk has returned, a ticket serves the one download it was kept for.
    if (shared_bulk->finished()) PyCapsule_SetName(progress_arg.ptr(), Progress::kEndedCapsule);
    bulks = true;
  } else if (progress_arg.is_none() && t_bulk) {
    progress = t_bulk;
    t_bulk_settled = true;
    bulks = true;
  } else {
    own = Progress::of_argument(progress_arg, kind.single_download, 1);
    progress = own.get();
  }
  // A bulk's file that is never begun here (not listed, an unsafe name) counts as refused.
  bool begun = false;
  struct Refused {
    Progress* progress;
    const bool& begun;
    ~Refused() {
      if (progress && !begun) progress->refuse();
    }
  } refused{bulks && !progress->off() ? progress : nullptr, begun};
  py::object file;
  if (is_text(item)) {
    for (py::handle entry : self.attr(kind.list)()) {
      if (py::object(entry.attr("name")).equal(item)) {
        file = py::reinterpret_borrow<py::object>(entry);
        break;
      }
    }
    if (!file) {
      say(self, "error", concat({py::str(kind.not_found), item}));
      return py::none();
    }
  } else {
    file = py::reinterpret_borrow<py::object>(item);
  }
  bool default_folder = save_dir.is_none() || (is_text(save_dir) && PyUnicode_GET_LENGTH(save_dir.ptr()) == 0);
  py::object out = download_media(self, file, default_folder ? py::object(py::none()) : py::object(global(kPath)(save_dir)),
                                  progress, &begun);
  if (own) own->finish();
  // The last of a relay's downloads to end after the bulk returned gives the whole's last report.
  if (shared_bulk && shared_bulk->finished() && shared_bulk->active() == 0) shared_bulk->finish();
  return out;
}

// Whether a callable takes a `progress` keyword (by name, or through **kwargs).
bool takes_progress(py::handle callable) {
  try {
    py::object inspect = py::module_::import("inspect");
    py::object params = inspect.attr("signature")(callable).attr("parameters");
    py::object kind = inspect.attr("Parameter");
    for (py::handle p : params.attr("values")()) {
      py::object k = p.attr("kind");
      if (k.is(kind.attr("VAR_KEYWORD"))) return true;
      if (py::str(p.attr("name")).cast<std::string>() == "progress" &&
          (k.is(kind.attr("POSITIONAL_OR_KEYWORD")) || k.is(kind.attr("KEYWORD_ONLY"))))
        return true;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return false;
}

py::list download_all(py::handle self, const Kind& kind, py::handle save_dir, py::handle progress_arg, const std::string& method) {
  py::list saved;
  py::object single = self.attr(kind.single_download);
  py::list files = self.attr(kind.list)();
  std::shared_ptr<Progress> progress = Progress::of_argument(progress_arg, method.c_str(), static_cast<int>(files.size()));
  // A replacement of the single method (a subclass's, a patch) written before `progress` gets
  // it only when it takes it and the caller asked for progress; otherwise it is called as
  // before, and its call of the library's method reports to this bulk through t_bulk.
  const bool pass = is_table_method(single) || (!progress_arg.is_none() && !progress->off() && takes_progress(single));
  // Each file's ticket; when the bulk ends, those used or dropped name the Progress no more (a
  // ticket kept by a relay's worker that has not begun yet still serves its one download).
  std::vector<py::object> tickets;
  struct Retire {
    std::vector<py::object>& tickets;
    ~Retire() {
      for (const py::object& capsule : tickets) {
        if (!PyCapsule_IsValid(capsule.ptr(), kBulkCapsule)) continue;  // ended by its late download already
        auto* ticket = static_cast<BulkTicket*>(PyCapsule_GetPointer(capsule.ptr(), kBulkCapsule));
        if (ticket->settled || Py_REFCNT(capsule.ptr()) <= 1) PyCapsule_SetName(capsule.ptr(), Progress::kEndedCapsule);
      }
    }
  } retire{tickets};
  struct Bulk {
    Progress* before;
    bool settled_before;
    ~Bulk() {
      t_bulk = before;
      t_bulk_settled = settled_before;
    }
  } bulk{t_bulk, t_bulk_settled};
  t_bulk = progress.get();
  for (py::handle f : files) {
    py::object relay = py::bool_(false);
    BulkTicket* ticket = nullptr;
    if (!progress->off()) {
      ticket = new BulkTicket{progress};
      relay = py::reinterpret_steal<py::object>(PyCapsule_New(ticket, kBulkCapsule, [](PyObject* capsule) {
        delete static_cast<BulkTicket*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
      }));
      if (!relay) {
        delete ticket;
        throw py::error_already_set();
      }
      tickets.push_back(relay);
    }
    t_bulk_settled = false;
    const Py_ssize_t refs = Py_REFCNT(relay.ptr());
    py::object p = pass ? single(f, save_dir, py::arg("progress") = relay) : single(f, save_dir);
    // Neither begun nor refused through the library, nor kept by a relay for later: refused.
    const bool kept = ticket && Py_REFCNT(relay.ptr()) > refs;
    if (ticket && !ticket->settled && !t_bulk_settled && !kept) {
      ticket->settled = true;
      progress->refuse();
    } else if (!ticket && !t_bulk_settled) {
      progress->refuse();
    }
    if (!p.is_none()) saved.append(p);
  }
  progress->finish();
  return saved;
}

// ---- photo capture ---------------------------------------------------------------------------------

bool ordinary_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object take_photo(py::handle self, const Args& a) {
  auto [download, timeout, save_path] = a.unpack<3>();
  require_link(self);
  const bool fetch = truthy(download);
  // The wait is read once, before the photo is taken (0 or less: no wait).
  const Number limit = fetch ? number_arg(timeout, "timeout") : Number{py::none(), 0.0};
  if (std::isnan(limit.value)) raise(kInvalidParameter, "timeout", timeout, "a number of seconds");
  py::set earlier;
  if (fetch) {
    // The new photo is the one whose name this listing lacks: without it there is no telling.
    unsigned long failures = t_list_failures;
    bool listed = true;
    try {
      for (py::handle f : self.attr("list_photos")()) earlier.add(f.attr("name"));
    } catch (py::error_already_set& e) {
      if (!ordinary_error(e)) throw;
      listed = false;
    }
    if (!listed || t_list_failures != failures) {
      say(self, "error", py::str("Cannot take photo: the photo listing failed"));
      return py::none();
    }
  }
  py::object sent = device_command(server(self), kPhotoCommand, {py::int_(0), py::int_(1), {}});
  if (sent.ptr() == Py_False) {
    say(self, "error", py::str("Photo command was not sent"));
    return py::none();
  }
  if (!fetch) return py::none();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (elapsed() < limit.value) {
    tarvik::bind::sleep_interruptibly(kPhotoPollS);
    try {
      for (py::handle f : self.attr("list_photos")()) {
        if (earlier.contains(f.attr("name"))) continue;
        return download_media_to_path(self, f, save_path);
      }
    } catch (py::error_already_set& e) {
      if (!ordinary_error(e)) throw;
    }
  }
  say(self, "warning", py::str("Timeout waiting for photo to appear on drone"));
  return py::none();
}

// ---- the method table -----------------------------------------------------------------------------

// A download that landed for an awaiter told cancelled: the file it put in place removed.
void remove_landed_file(py::handle, py::handle path) {
  if (!path.is_none()) path.attr("unlink")("missing_ok"_a = true);
}

std::vector<MethodSpec> kind_methods(const Kind& kind, const char* param, const char* noun, const char* plural) {
  const Kind* k = &kind;
  std::string list = kind.list;
  std::vector<MethodSpec> out = {
      {list, {{"page", "int", "0"}}, "list[MediaFile]",
       [k](py::handle self, const Args& a) -> py::object { return list_media(self, media_type(k->member), a[0]); },
       help_lines(std::string("Lists the ") + plural + " stored on the drone, one page of its listing (over HTTP; no "
                  "connection needed).",
                  {"page: the page of the listing, from 0."},
                  "list[MediaFile]: the files in the drone's order; an empty list when the request failed (logged).",
                  {"ValueError: an answer that is JSON of the wrong shape."})},
      {kind.single_delete, {{param, "MediaFile | str"}}, "bool",
       [k](py::handle self, const Args& a) -> py::object { return py::bool_(delete_media(self, as_media_file(*k, a[0]))); },
       help_lines(std::string("Deletes one ") + noun + " stored on the drone (over HTTP).",
                  {std::string(param) + ": a MediaFile from the listing, or a bare file name."},
                  "bool: True when the drone accepted; False when the request failed or the drone refused (logged).",
                  {})},
      {std::string("delete_all_") + plural, {}, "tuple[int, int]",
       [k](py::handle self, const Args&) -> py::object { return delete_all(self, *k); },
       help_lines(std::string("Deletes every ") + noun + " of the listing's first page, one after the other.", {},
                  "tuple[int, int]: (deleted, failed).", {"ValueError: a listing answer of the wrong shape."})},
      {kind.single_download,
       {{param, "MediaFile | str"}, {"save_dir", "Path | str | None", "None"},
        kw_only("progress", "bool | DownloadProgress | None", "None")},
       "Path | None",
       [k](py::handle self, const Args& a) -> py::object { return download_one(self, *k, a[0], a[1], a[2]); },
       help_lines(std::string("Downloads one ") + noun + " from the drone into a folder (written whole or not at all).",
                  {std::string(param) + ": a MediaFile, or a file name looked up in the listing.",
                   std::string("save_dir: the folder, made when missing (None: the facade's ") + noun + " folder).",
                   "progress: None shows a bar on stderr when it is a terminal and the file is larger than 1 MB, True "
                   "whatever its size, False nothing; a callable gets (bytes done, total bytes or None) at most 10 "
                   "times a second, on this thread."},
                  "Path | None: the local file; None when the name is not listed or not a plain file name, or the "
                  "transfer failed (logged).",
                  {"OSError: the file could not be written.",
                   "TypeError: progress is neither None, a bool nor a plain callable.",
                   "What the progress callable raises (the partial file is removed)."})},
      {std::string("download_all_") + plural,
       {{"save_dir", "Path | str | None", "None"},
        kw_only("progress", "bool | DownloadProgress | None", "None")},
       "list[Path]",
       [k, plural](py::handle self, const Args& a) -> py::object {
         return download_all(self, *k, a[0], a[1], std::string("download_all_") + plural);
       },
       help_lines(std::string("Downloads every ") + noun + " of the listing's first page, one after the other.",
                  {std::string("save_dir: the folder, made when missing (None: the facade's ") + noun + " folder).",
                   "progress: as for one file, one bar over all files with the file count; a callable gets (bytes "
                   "done over all files, None)."},
                  "list[Path]: the local files of those saved (a file that failed is logged and left out).",
                  {"OSError: a file could not be written.",
                   "TypeError: progress is neither None, a bool nor a plain callable.",
                   "What the progress callable raises."})},
  };
  out[3].undo = remove_landed_file;
  if (kind.url_dir) {
    out.push_back({std::string("get_") + noun + "_url", {{param, "MediaFile | str"}}, "str",
                   [k, param, noun](py::handle self, const Args& a) -> py::object { return media_url(self, *k, a[0], param, noun); },
                   help_lines(std::string("The HTTP address a ") + noun + " is downloaded from (nothing is sent).",
                              {std::string(param) + ": a MediaFile, or a bare file name."}, "str: the URL.",
                              {"TypeError: neither a MediaFile nor a str.",
                               "ValueError: a name that is empty, '.' or '..'."})});
  }
  return out;
}

}  // namespace

void remove_part_files() {
  OpenParts& o = open_parts();
  // A forked child may have the lock of a thread it does not have: never wait long for it.
  std::unique_lock<std::mutex> lock(o.mutex, std::defer_lock);
  for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!lock.owns_lock()) return;
  for (const auto& [path, pid] : o.paths)
    if (pid == ::getpid()) ::unlink(path.c_str());
}

std::vector<MethodSpec> media_methods() {
  std::vector<MethodSpec> out = {
      {"_list_media", {{"media_type", "MediaType"}, {"page", "int", "0"}}, "list[MediaFile]",
       [](py::handle self, const Args& a) -> py::object { return list_media(self, a[0], a[1]); },
       "The stored files of media_type on one page of the drone's listing; an empty list when the request fails."},
      {"_get_media_dir", {{"media_type", "MediaType"}}, "Path",
       [](py::handle self, const Args& a) { return get_media_dir(self, a[0]); },
       "The local folder of a media type (the log folder for anything but photos and videos)."},
      {"_delete_media", {{"media_file", "MediaFile"}}, "bool",
       [](py::handle self, const Args& a) -> py::object { return py::bool_(delete_media(self, a[0])); },
       "Asks the drone to delete one file; True when it accepted."},
      {"_download_media", {{"media_file", "MediaFile"}, {"save_dir", "Path | str | None", "None"}}, "Path | None",
       [](py::handle self, const Args& a) { return download_media(self, a[0], a[1]); },
       "Downloads one file into save_dir (default: the folder of its media type); the local path, or None."},
      {"_download_media_to_path", {{"media_file", "MediaFile"}, {"save_path", "Path | str | None", "None"}},
       "Path | None",
       [](py::handle self, const Args& a) { return download_media_to_path(self, a[0], a[1]); },
       "Downloads one file to save_path: a folder (existing, or a last component without an extension) or a "
       "file name; the local path, or None."},
      {"delete_all_media", {}, "dict[str, tuple[int, int]]",
       [](py::handle self, const Args&) -> py::object {
         py::dict out;
         out["photos"] = self.attr("delete_all_photos")();
         out["videos"] = self.attr("delete_all_videos")();
         out["logs"] = self.attr("delete_all_logs")();
         return out;
       },
       help_text("Deletes every listed photo, video and log, as delete_all_photos(), delete_all_videos() and "
                 "delete_all_logs() do.",
                 {}, "dict[str, tuple[int, int]]: {\"photos\": (deleted, failed), \"videos\": ..., \"logs\": ...}.",
                 {"ValueError: a listing answer of the wrong shape."})},
      {"take_photo", {{"download", "bool", "True"}, {"timeout", "float", "5.0"}, {"save_path", "Path | str | None", "None"}},
       "Path | None", take_photo,
       help_text("Takes a photo with the drone's camera and, with download, fetches it.",
                 {"download: wait for the new photo in the drone's listing and download it.",
                  "timeout: seconds to wait for it (0 or less: no wait).",
                  "save_path: a folder (existing, or a last component without an extension) or a file name (None: "
                  "the facade's photo folder)."},
                 "Path | None: the local file; None without download, or when the command was not sent, the listing "
                 "failed or no new photo came in time (logged).",
                 {"NotReady: before the first connect(), or when the link to the drone was lost.",
                  "InvalidParameter: a timeout that is NaN (TypeError: one that is no number).",
                  "OSError: the file could not be written."}),
       Binding::Instance, false, remove_landed_file},
  };
  for (auto part : {kind_methods(kPhotos, "photo", "photo", "photos"), kind_methods(kVideos, "video", "video", "videos"),
                    kind_methods(kLogs, "log", "log", "logs")})
    for (MethodSpec& m : part) out.push_back(std::move(m));
  return out;
}

void add_media_attributes(py::handle cls) {
  // Seconds of each wait of a media request (the connection and every wait for data).
  py::setattr(cls, "_media_timeout", py::float_(5.0));
  py::setattr(cls, "_download_timeout", py::float_(30.0));
}

}  // namespace velkiron
