// tarvik.video.recording: RecordingConfig, VideoRecorder (frames encoded into one file by the
// video runtime's FFmpeg writer, opened at the first frame) and SegmentedRecorder (one file per
// stretch of time). Encoding runs with the GIL released, under the recorder's own lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bind/image_py.hpp"
#include "bind/lock_py.hpp"
#include "bind/gil.hpp"
#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/video/encoding.hpp"
#include "tarvik/video/preview.hpp"
#include "tarvik/video/recording.hpp"
#include "tarvik/video/records.hpp"
#include "tarvik/video/runtime.hpp"
#include "tarvik/video/runtime_py.hpp"
#include "tarvik/video/stage_py.hpp"

namespace py = pybind11;
namespace video = tarvik::video;

namespace {

using tarvik::video::bind::read_clock;
using tarvik::video::bind::text_of;

// The path as text: str, or os.fspath of a path object.
std::string path_text(const py::handle& p) {
  // os.fspath raises TypeError for anything that is neither text, bytes nor a path object.
  return text_of(py::module_::import("os").attr("fspath")(p));
}

// Reads the configuration into plain C++ values, so the encoder can be opened later without the
// GIL. It needs the GIL itself. A bitrate of None leaves the settings' own default in place, and
// container_format is not read.
video::EncoderSettings settings_of(const py::object& config, bool exclusive) {
  video::EncoderSettings s;
  s.path = path_text(config.attr("output_path"));
  s.codec = text_of(config.attr("codec"));
  s.fps = py::float_(config.attr("fps"));
  py::object bitrate = config.attr("bitrate");
  if (!bitrate.is_none()) s.bitrate = py::int_(bitrate).cast<long long>();
  s.pix_fmt = text_of(config.attr("pix_fmt"));
  s.preset = text_of(config.attr("preset"));
  s.crf = py::int_(config.attr("crf")).cast<long long>();
  s.exclusive = exclusive;
  return s;
}

// ------------------------------------------------------------------------------------------

class PyVideoRecorder {
 public:
  py::object config;
  bool draw_detections;
  bool exclusive = false;  // set by the segmented recorder: never replace a file
  video::RecordingFile file;

  PyVideoRecorder(py::object cfg, bool draw) : config(std::move(cfg)), draw_detections(draw) {}
  // A destructor must not let an exception out, as that would end the process, so a failure to
  // finish the file is dropped here. Callers who need to know about it call close() themselves.
  ~PyVideoRecorder() {
    try {
      close();
    } catch (...) {
    }
  }

  // Passes the frame through unchanged, so the recorder can sit in a chain of stages; once closed
  // it only hands the frame back. All Python work (picture, settings, size) is done first, and
  // then the encoding runs without the GIL.
  py::object call(py::object frame) {
    if (file.closed()) return frame;
    py::array picture = tarvik::bind::contiguous_image(video::bind::frame_picture(frame, draw_detections));
    video::ImageView bgr = tarvik::bind::bgr_view(picture);
    video::Runtime& rt = video::bind::runtime();
    std::optional<video::EncoderSettings> settings;
    int width = 0, height = 0;
    // Settings are gathered only until the file is open. Two threads may both get here before
    // that: the file's lock lets one of them open it, and the other's settings are ignored.
    // Changes to config therefore count up to the first frame and not after.
    if (!file.opened()) {
      settings = settings_of(config, exclusive);
      width = py::int_(frame.attr("width")).cast<int>();
      height = py::int_(frame.attr("height")).cast<int>();
    }
    // Declared last so that it is destroyed first: the GIL is held again before picture gives up
    // its reference. The return moves frame, which touches no reference count.
    tarvik::bind::GilRelease nogil;
    file.write(rt, bgr, settings, width, height);
    return frame;
  }

  void close() {
    if (file.closed()) return;
    // Waiting for the file's lock and finishing the file can both take long, and other Python
    // threads go on meanwhile. A second close() arriving at the same time is settled by the
    // exchange inside file.close().
    tarvik::bind::GilRelease nogil;
    file.close();
  }

  py::object start_time() {
    std::optional<double> t;
    {
      // The lock may be held by a thread that is encoding, so it is waited for without the GIL.
      // The inner block ends before the Python float is made, which needs the GIL back.
      tarvik::bind::GilRelease nogil;
      t = file.start_time();
    }
    return t ? py::object(py::float_(*t)) : py::object(py::none());
  }
  py::object encoder_info() {
    std::optional<video::RecordingFile::Encoder> e;
    {
      tarvik::bind::GilRelease nogil;
      // A copy made under the lock, so the dict below can be built with the GIL and without the
      // lock. It is empty before the first frame and again after close(), when the writer is gone.
      e = file.encoder();
    }
    if (!e) return py::none();
    py::dict info, options;
    info["encoder"] = e->name;
    for (const auto& [k, v] : e->options) options[py::str(k)] = v;
    info["options"] = options;
    info["bit_rate"] = e->bit_rate;
    info["frame_rate"] = py::make_tuple(e->frame_rate.num, e->frame_rate.den);
    info["size"] = py::make_tuple(e->width, e->height);
    return info;
  }
};

// ------------------------------------------------------------------------------------------

// A segment's file name: the pattern filled with the values `timestamp` and `segment`.
std::string fill_pattern(const std::string& pattern, const py::dict& values) {
  py::object builtins = py::module_::import("builtins");
  return video::fill_pattern(pattern, [&](const video::PatternField& f) {
    // A name other than the given values is a KeyError, as with str.format and keyword arguments;
    // an empty "{}" fails the same way.
    if (!values.contains(f.name)) throw tarvik::KeyError(tarvik::Value(f.name));
    py::object value = values[py::str(f.name)];
    if (f.conversion == "r") value = py::repr(value);
    else if (f.conversion == "s") value = py::str(value);
    else if (f.conversion == "a") value = builtins.attr("ascii")(value);
    else if (!f.conversion.empty()) throw tarvik::ValueError("Unknown conversion specifier " + f.conversion);
    // The conversion has already been applied, so the spec acts on its result: with segment 7,
    // "{segment:04d}" gives "0007", while "{segment!r:04d}" fails because the value is then a str.
    return builtins.attr("format")(value, f.spec).cast<std::string>();
  });
}

// lstat does not follow links, so a symbolic link whose target is missing still counts as a taken
// name.
bool path_exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Splits the frames over a row of VideoRecorder objects, one at a time. The mutex is held for the
// whole of call() and close(), so a frame sent through them cannot reach a recorder that is just
// being replaced. segment_index_ is the index to try next, not the one being recorded.
class PySegmentedRecorder {
 public:
  PySegmentedRecorder(py::object output_dir, double segment_duration, std::string pattern, py::dict kwargs)
      : output_dir_(py::module_::import("pathlib").attr("Path")(output_dir)),
        segment_duration_(segment_duration),
        pattern_(std::move(pattern)),
        kwargs_(std::move(kwargs)),
        session_timestamp_(video::local_stamp()) {
    // Names that repeat would send every segment after the first looking for a free one. (A
    // pattern that cannot be filled at all fails at the first frame.)
    bool repeats = false;
    // The timestamp is fixed for the recorder's life, so only {segment} can tell names apart:
    // "cam_{timestamp}.mp4" gives the same path for 0 and 1 and is refused, "{segment:04d}.mp4"
    // gives 0000 and 0001 and passes.
    try {
      repeats = path_text(segment_path(0)) == path_text(segment_path(1));
    } catch (py::error_already_set&) {
    } catch (const tarvik::Error&) {
    }
    if (repeats)
      throw tarvik::ValueError("filename_pattern must give each segment its own name (use {segment}): " +
                               pattern_);
    // Comes after the pattern check, so a refused pattern leaves no directory behind.
    output_dir_.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  }

  py::object call(py::object frame) {
    // The lock is held across current_(frame), which gives up the GIL to encode. A thread waiting
    // here with the GIL held would deadlock with that one when it wants the GIL back.
    auto lock = tarvik::bind::lock_releasing_gil(mutex_);
    // Segments change only when a frame arrives. With a duration of 300 and a start at 1000, a
    // frame at 1299.9 goes to the old file and one at 1300 opens a new one; a long pause gives one
    // long gap, not a run of empty files.
    if (current_.is_none() || read_clock(clock) - segment_start_ >= segment_duration_) start_new_segment();
    return current_(frame);
  }

  void close() {
    auto lock = tarvik::bind::lock_releasing_gil(mutex_);
    if (current_.is_none()) return;
    py::object rec = current_;
    // Cleared before the recorder is closed, so a failing close() does not leave it in place. A
    // frame that comes later starts a new segment at the next index.
    current_ = py::none();
    rec.attr("close")();
  }

  // Only builds the path for an index: it neither looks at the disk nor moves segment_index_, so
  // the constructor can use it to try out the pattern.
  py::object segment_path(long long index) const {
    py::dict values;
    values["timestamp"] = session_timestamp_;
    values["segment"] = index;
    return output_dir_.attr("__truediv__")(fill_pattern(pattern_, values));
  }

  py::object output_dir() const { return output_dir_; }
  double segment_duration() const { return segment_duration_; }
  const std::string& pattern() const { return pattern_; }
  py::dict kwargs() const { return kwargs_; }
  py::object current() const { return current_; }
  long long segment_index() const { return segment_index_; }
  // A flag marks the start as known, because 0.0 is a time that a replaced clock may really give.
  py::object segment_start() const { return has_start_ ? py::object(py::float_(segment_start_)) : py::object(py::none()); }
  const std::string& session_timestamp() const { return session_timestamp_; }

  py::object clock = py::none();  // tests: a callable giving seconds in place of the monotonic clock

  // Takes no lock, since call() already holds the mutex and std::mutex cannot be locked twice by
  // one thread. The index and start time change only at the end, so a failure on the way leaves
  // both as they were.
  void start_new_segment() {
    // If this raises, the old recorder stays current but its file is already marked closed; the
    // next frame comes here again, the close returns at once and the new segment is started.
    if (!current_.is_none()) current_.attr("close")();
    // A name that is taken is passed over: segments never replace files.
    long long index = segment_index_;
    py::object path = segment_path(index);
    // With segment_index_ at 3 and files 3 and 4 present, the path for 5 is taken and
    // segment_index_ becomes 6. The limit ends the search when the names never come free.
    for (int tries = 0; path_exists(path_text(path)); ++tries) {
      if (tries == 10000) throw tarvik::RuntimeError("no free segment file name in " + path_text(output_dir_));
      path = segment_path(++index);
    }
    // Made through the Python class, so kwargs_ meets the named parameters and defaults of
    // VideoRecorder. An unknown keyword therefore raises TypeError at the first frame, not when
    // the segmented recorder is made.
    py::object rec = py::module_::import("tarvik.video.recording").attr("VideoRecorder")(path, **kwargs_);
    // The recorder opens its file only at its first frame, when the name found free above may be
    // taken; the flag is set before that and goes into the encoder settings.
    rec.cast<PyVideoRecorder&>().exclusive = true;
    current_ = rec;
    // Read after the old file is finished and the new recorder made, so the time this takes does
    // not shorten the new segment.
    segment_start_ = read_clock(clock);
    has_start_ = true;
    segment_index_ = index + 1;
  }

 private:
  py::object output_dir_;
  double segment_duration_;
  std::string pattern_;
  py::dict kwargs_;
  std::string session_timestamp_;
  py::object current_ = py::none();
  long long segment_index_ = 0;
  double segment_start_ = 0.0;
  bool has_start_ = false;
  std::mutex mutex_;
};

}  // namespace

TARVIK_PY_MODULE(video_recording, "tarvik.video.recording", m) {
  // The recorders need FFmpeg: without the runtime, loading fails with ImportError.
  video::bind::runtime();
  py::module_::import("numpy");
  py::module_ types = py::module_::import("tarvik.video.types");
  m.attr("Frame") = types.attr("Frame");
  tarvik::bind::model::ClassFactory factory(m);
  py::object config_cls = factory.make_record(video::recording_config_schema());

  py::class_<PyVideoRecorder>(m, "VideoRecorder", "Frame stage that encodes every frame into one video file.")
      .def(py::init([config_cls](py::object output_path, py::object fps, py::object codec, py::object bitrate,
                                 py::object preset, py::object crf, bool draw_detections) {
             // The path is turned into text first because the record's output_path is a string.
             // pix_fmt and container_format are not parameters here and keep the record's
             // defaults; pix_fmt can still be changed through config before the first frame.
             py::object cfg = config_cls(py::arg("output_path") = path_text(output_path), py::arg("codec") = codec,
                                         py::arg("fps") = fps, py::arg("bitrate") = bitrate, py::arg("preset") = preset,
                                         py::arg("crf") = crf);
             return std::make_unique<PyVideoRecorder>(cfg, draw_detections);
           }),
           py::arg("output_path"), py::arg("fps") = 30.0, py::arg("codec") = "libx264", py::arg("bitrate") = py::none(),
           py::arg("preset") = "fast", py::arg("crf") = 23, py::arg("draw_detections") = false)
      .def_readwrite("config", &PyVideoRecorder::config)
      .def_readonly("_draw_detections", &PyVideoRecorder::draw_detections)
      .def("__call__", &PyVideoRecorder::call, py::arg("frame"))
      .def("write_frame", [](PyVideoRecorder& r, py::object frame) { r.call(std::move(frame)); }, py::arg("frame"))
      .def("close", &PyVideoRecorder::close)
      .def_property_readonly("frame_count", [](PyVideoRecorder& r) { return r.file.frame_count(); })
      .def_property_readonly("duration",
                             [](PyVideoRecorder& r) {
                               // duration() takes the file's lock, which an encoding thread may
                               // hold for long; the properties that read only atomics need no
                               // release.
                               tarvik::bind::GilRelease nogil;
                               return r.file.duration();
                             })
      .def_property_readonly("is_recording", [](PyVideoRecorder& r) { return r.file.opened() && !r.file.closed(); })
      .def_property_readonly("_initialized", [](PyVideoRecorder& r) { return r.file.opened(); })
      .def_property_readonly("_closed", [](PyVideoRecorder& r) { return r.file.closed(); })
      .def_property_readonly("_frame_count", [](PyVideoRecorder& r) { return r.file.frame_count(); })
      .def_property_readonly("_start_time", &PyVideoRecorder::start_time)
      .def_property_readonly("_encoder", &PyVideoRecorder::encoder_info,
                             "The open encoder: its name, options, bit rate, frame rate and size (None before).")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__", [](PyVideoRecorder& r, py::object, py::object, py::object) { r.close(); },
          py::arg("exc_type") = py::none(), py::arg("exc_val") = py::none(), py::arg("exc_tb") = py::none());

  // __exit__ returns None, so an exception from the with block goes on after the segment is
  // closed. _get_segment_path gives the name for the next index, without checking that it is free.
  py::class_<PySegmentedRecorder>(m, "SegmentedRecorder", "Frame stage that records into consecutive timed files.")
      .def(py::init([](py::object output_dir, double segment_duration, std::string pattern, py::kwargs kwargs) {
             return std::make_unique<PySegmentedRecorder>(output_dir, segment_duration, std::move(pattern),
                                                          py::dict(kwargs));
           }),
           py::arg("output_dir"), py::arg("segment_duration") = 300.0,
           py::arg("filename_pattern") = "segment_{timestamp}_{segment:04d}.mp4")
      .def("__call__", &PySegmentedRecorder::call, py::arg("frame"))
      .def("close", &PySegmentedRecorder::close)
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__", [](PySegmentedRecorder& r, py::object, py::object, py::object) { r.close(); },
          py::arg("exc_type") = py::none(), py::arg("exc_val") = py::none(), py::arg("exc_tb") = py::none())
      .def("_get_segment_path", [](PySegmentedRecorder& r) { return r.segment_path(r.segment_index()); })
      .def("_start_new_segment", &PySegmentedRecorder::start_new_segment)
      .def_readwrite("_clock", &PySegmentedRecorder::clock)
      .def_property_readonly("_output_dir", &PySegmentedRecorder::output_dir)
      .def_property_readonly("_segment_duration", &PySegmentedRecorder::segment_duration)
      .def_property_readonly("_filename_pattern", &PySegmentedRecorder::pattern)
      .def_property_readonly("_recorder_kwargs", &PySegmentedRecorder::kwargs)
      .def_property_readonly("_current_recorder", &PySegmentedRecorder::current)
      .def_property_readonly("_segment_index", &PySegmentedRecorder::segment_index)
      .def_property_readonly("_segment_start_time", &PySegmentedRecorder::segment_start)
      .def_property_readonly("_session_timestamp", &PySegmentedRecorder::session_timestamp);
}
