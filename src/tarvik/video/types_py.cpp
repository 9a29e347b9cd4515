// tarvik.video.types: the frame data model (BoundingBox, Detection, Frame, FrameCallback) and
// the stream's configuration and states (StreamConfig, StreamState). Loading it needs the
// array library; the image operations use OpenCV through the library's own code.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <optional>

#include "bind/image_py.hpp"
#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/video/records.hpp"
#include "tarvik/video/runtime.hpp"
#include "tarvik/video/runtime_py.hpp"
#include "tarvik/video/sdp.hpp"

namespace py = pybind11;
namespace video = tarvik::video;
namespace bm = tarvik::bind::model;

namespace {

// Takes over the new reference that a C API call returns and turns a null result into the pending
// Python error. Pass new references only: a borrowed one would be released once too often.
py::object num(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
// Box arithmetic goes through Python's number protocol, so the operands keep Python's behaviour:
// floats stay floats and large integers do not overflow.
py::object add(py::handle a, py::handle b) { return num(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return num(PyNumber_Multiply(a.ptr(), b.ptr())); }
// Rounds toward minus infinity as Python does: -3 and 2 give -2, where C++ division would give -1.
py::object floordiv(py::handle a, py::handle b) { return num(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
// The result takes the divisor's sign: -1 and 180 give 179, not -1.
py::object rem(py::handle a, py::handle b) { return num(PyNumber_Remainder(a.ptr(), b.ptr())); }
// Accepts integers and objects with `__index__`. A float raises TypeError instead of being cut,
// and a value too large for long long makes the cast throw.
long long as_int(py::handle v) { return num(PyNumber_Index(v.ptr())).cast<long long>(); }

py::module_ numpy() { return py::module_::import("numpy"); }

// A contiguous copy of an image with storage of its own.
py::array image_copy(py::handle image) { return numpy().attr("array")(image, py::arg("copy") = true, py::arg("order") = "C"); }

// A coordinate to draw: an integer within a range OpenCV's drawing takes without overflow (far
// beyond any picture; the drawing clips to the picture).
int drawable(py::handle v) {
  // Both ends are allowed: 16777216 passes and 16777217 raises. The check runs on the wide value,
  // so the narrowing to int below cannot change it.
  constexpr long long kReach = 1 << 24;
  long long n = as_int(v);
  if (n < -kReach || n > kReach) throw tarvik::OverflowError("pixel coordinate out of range: " + std::to_string(n));
  return static_cast<int>(n);
}

py::tuple bgr_tuple(const video::Bgr& c) { return py::make_tuple(c[0], c[1], c[2]); }

// Stores the base on the config object itself, where `rtp_port` looks before it asks the process
// configuration.
void set_stream_base_port(py::object config, py::object base) { py::setattr(config, "_rtp_base_port", base); }

// Imports and calls at each use, so loading this module does not load the configuration, and each
// reader gets what `get_config` returns at that moment.
py::object process_config() { return py::module_::import("tarvik.config").attr("get_config")(); }

}  // namespace

TARVIK_PY_MODULE(video_types, "tarvik.video.types", m) {
  py::module_::import("numpy");
  tarvik::bind::model::ClassFactory factory(m);

  // --- BoundingBox -------------------------------------------------------------------------
  py::object box = factory.make_record(video::bounding_box_schema());
  // Computed at each read, so it follows later changes of the box: x 10 and width 5 give 15.
  bm::def_property(box, "x2", [](py::object b) { return add(b.attr("x"), b.attr("width")); });
  bm::def_property(box, "y2", [](py::object b) { return add(b.attr("y"), b.attr("height")); });
  // Halves with floor division, so integer boxes get integer centres: x 10 and width 5 give 10 + 2
  // = 12.
  bm::def_property(box, "center", [](py::object b) {
    py::int_ two(2);
    return py::make_tuple(add(b.attr("x"), floordiv(b.attr("width"), two)), add(b.attr("y"), floordiv(b.attr("height"), two)));
  });
  bm::def_property(box, "area", [](py::object b) { return mul(b.attr("width"), b.attr("height")); });
  bm::def_method(box, "to_tuple", [](py::object b) { return py::make_tuple(b.attr("x"), b.attr("y"), b.attr("width"), b.attr("height")); });
  // The corner order x, y, x2, y2 is what `draw_detections` unpacks by index, so the two must
  // change together.
  bm::def_method(box, "to_xyxy", [](py::object b) {
    return py::make_tuple(b.attr("x"), b.attr("y"), add(b.attr("x"), b.attr("width")), add(b.attr("y"), b.attr("height")));
  });

  // --- Detection ---------------------------------------------------------------------------
  py::tuple green = py::make_tuple(0, 255, 0);
  py::object detection = factory.make_record(video::detection_schema());
  // The runtime is asked for inside the call, so defining the class does not need it.
  bm::def_staticmethod(detection, "_hsv_to_bgr", [](int h, int s, int v) { return bgr_tuple(video::bind::runtime().hsv_to_bgr(h, s, v)); },
                   py::arg("h"), py::arg("s"), py::arg("v"));
  // The colour rule: a detection with a class id and the default green gets its class's hue.
  bm::def_method(detection, "__post_init__", [green](py::object d) {
    py::object class_id = d.attr("class_id");
    // The test is Python equality with the tuple, so a green passed explicitly is replaced just
    // like the default, while a list [0, 255, 0] is not equal and stays. Without a class id the
    // colour is left alone.
    if (class_id.is_none() || !py::object(d.attr("color")).equal(green)) return;
    // The remainder is taken on the Python integer before narrowing, so large and negative ids
    // land in 0 to 179: 185 gives 5 and -1 gives 179.
    int hue = video::class_hue(static_cast<int>(as_int(rem(class_id, py::int_(180)))));
    d.attr("color") = bgr_tuple(video::bind::runtime().hsv_to_bgr(hue, 255, 255));
  });

  // --- Frame -------------------------------------------------------------------------------
  py::object frame = factory.make_record(video::frame_schema());
  // Insists on three dimensions: a grey image of shape (480, 640) raises "not enough values to
  // unpack (expected 3, got 2)", in the wording of Python's own unpacking error. The properties
  // `height`, `width` and `size` have no such check and also work on two dimensions.
  bm::def_property(frame, "shape", [](py::object f) {
    py::tuple shape = f.attr("image").attr("shape");
    if (py::len(shape) != 3)
      throw tarvik::ValueError((py::len(shape) < 3 ? "not enough values to unpack (expected 3, got "
                                                   : "too many values to unpack (expected 3, got ") +
                               std::to_string(py::len(shape)) + ")");
    return shape;
  });
  bm::def_property(frame, "height", [](py::object f) -> py::object { return f.attr("image").attr("shape")[py::int_(0)]; });
  bm::def_property(frame, "width", [](py::object f) -> py::object { return f.attr("image").attr("shape")[py::int_(1)]; });
  // Width comes first, the reverse of the array's order: an image of shape (480, 640, 3) gives
  // (640, 480).
  bm::def_property(frame, "size", [](py::object f) {
    py::object shape = f.attr("image").attr("shape");
    return py::make_tuple(shape[py::int_(1)], shape[py::int_(0)]);
  });
  bm::def_method(frame, "copy", [](py::object f) {
    // Building through the object's own type makes the copy of a subclass an instance of that
    // subclass, whose constructor must then accept these keywords. The pixels are copied, but the
    // detections themselves stay shared: changing one shows in both frames.
    py::object cls = py::type::of(f);
    py::module_ builtins = py::module_::import("builtins");
    // New list and dictionary holding the same items (py::list of a list would share it).
    return cls(py::arg("image") = f.attr("image").attr("copy")(), py::arg("timestamp") = f.attr("timestamp"),
               py::arg("frame_number") = f.attr("frame_number"),
               py::arg("detections") = builtins.attr("list")(f.attr("detections")),
               py::arg("metadata") = builtins.attr("dict")(f.attr("metadata")), py::arg("whole") = f.attr("whole"));
  });
  // Draws on a copy and returns it, so the frame's own image stays unmarked. Detections are drawn
  // one by one in list order, later ones over earlier ones.
  bm::def_method(
      frame, "draw_detections",
      [](py::object f, int thickness, double font_scale) {
        // Fetched outside the try block below, so a failure here reaches the caller instead of
        // passing for a detection that cannot be drawn.
        video::Runtime& runtime = video::bind::runtime();
        py::array annotated = image_copy(f.attr("image"));
        video::ImageView view = tarvik::bind::image_view(annotated, true);
        // Python's own `format` renders the confidence by its type's rules: label "person" with
        // 0.876 becomes "person: 0.88".
        py::object format = py::module_::import("builtins").attr("format");
        // A detection that cannot be drawn (a coordinate that is no integer or lies far beyond
        // any picture, a colour or confidence of the wrong kind) is skipped, not the frame.
        for (py::handle d : f.attr("detections")) {
          // Stays empty unless every conversion below succeeds, so a half-read detection is never
          // drawn.
          std::optional<video::DrawnDetection> item;
          try {
            // The far corner is range-checked too: x 16777216 with width 1 gives x2 16777217, and
            // the detection is skipped.
            py::tuple xyxy = d.attr("bbox").attr("to_xyxy")();
            py::object color = d.attr("color");
            item = video::DrawnDetection{drawable(xyxy[0]), drawable(xyxy[1]), drawable(xyxy[2]), drawable(xyxy[3]),
                                         {py::float_(color[py::int_(0)]), py::float_(color[py::int_(1)]),
                                          py::float_(color[py::int_(2)])},
                                         py::str(d.attr("label")).cast<std::string>() + ": " +
                                             format(d.attr("confidence"), ".2f").cast<std::string>()};
          } catch (py::error_already_set& e) {
            // Ctrl-C must still stop the call; other Python errors only drop this detection.
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
          } catch (const std::exception&) {
          }
          // Outside the try block, so an error from the drawing itself is raised and not
          // swallowed.
          if (item) runtime.draw_detections(view, {*item}, thickness, font_scale);
        }
        return annotated;
      },
      py::arg("thickness") = 2, py::arg("font_scale") = 0.6);
  bm::def_method(frame, "to_rgb", [](py::object f) {
    video::Runtime& runtime = video::bind::runtime();
    py::array src = tarvik::bind::contiguous_image(f.attr("image"));
    video::ImageView in = tarvik::bind::image_view(src, false);
    // Three channels out, as OpenCV's conversion gives for three or four in.
    py::array out = numpy().attr("empty")(py::make_tuple(src.shape(0), src.shape(1), 3), "uint8");
    // `empty` leaves the array's memory unset, so `out` holds a picture only once this call has
    // filled it.
    runtime.bgr_to_rgb(in, tarvik::bind::image_view(out, true));
    return out;
  });
  bm::def_method(
      frame, "to_jpeg",
      [](py::object f, int quality) {
        video::Runtime& runtime = video::bind::runtime();
        py::array src = tarvik::bind::contiguous_image(f.attr("image"));
        std::vector<std::uint8_t> jpg = runtime.encode_jpeg(tarvik::bind::image_view(src, false), quality);
        // The explicit length matters because JPEG data contains zero bytes; the constructor
        // copies the data, so the vector may go.
        return py::bytes(reinterpret_cast<const char*>(jpg.data()), jpg.size());
      },
      py::arg("quality") = 85);

  py::module_ typing = py::module_::import("typing");
  // `Callable` wants its argument types as a list inside the subscript; the result reads
  // `Callable[[Frame], Optional[Frame]]`.
  py::list frame_args;
  frame_args.append(frame);
  m.attr("FrameCallback") = typing.attr("Callable")[py::make_tuple(frame_args, typing.attr("Optional")[frame])];

  // --- StreamState -------------------------------------------------------------------------
  {
    // Creates a real `enum.IntEnum` class, so members compare and calculate as plain integers in
    // Python.
    py::native_enum<video::StreamState> e(m, "StreamState", "enum.IntEnum", "The receiver's state.");
    e.value("DISCONNECTED", video::StreamState::Disconnected)
        .value("CONNECTING", video::StreamState::Connecting)
        .value("CONNECTED", video::StreamState::Connected)
        .value("STREAMING", video::StreamState::Streaming)
        .value("ERROR", video::StreamState::Error)
        .value("STOPPED", video::StreamState::Stopped);
    // Builds the Python class and puts it in the module, so it has to follow the last `value`.
    e.finalize();
  }

  // --- StreamConfig ------------------------------------------------------------------------
  tarvik::bind::model::Defaults config_defaults;
  // These three defaults are functions, so the process configuration is read when a default is
  // asked for, not when this module loads. The names differ for one of them: `timeout` comes from
  // `timeout_sec`.
  config_defaults.factories["drone_ip"] =
      py::cpp_function([] { return process_config().attr("network").attr("drone_ip"); });
  config_defaults.factories["timeout"] =
      py::cpp_function([] { return process_config().attr("video").attr("timeout_sec"); });
  config_defaults.factories["buffer_size"] =
      py::cpp_function([] { return process_config().attr("video").attr("buffer_size"); });
  py::object config = factory.make_record(video::stream_config_schema(), config_defaults);
  // The port base: the one of the configuration a receiver was built with, else the process's.
  bm::def_property(config, "rtp_port", [](py::object c) {
    // A missing attribute and one set to None both fall back to the process configuration.
    py::object base = py::getattr(c, "_rtp_base_port", py::none());
    if (base.is_none()) base = process_config().attr("network").attr("rtp_base_port");
    // Each drone id moves the port by two: base 11000 and id 3 give 11006.
    return add(base, mul(c.attr("drone_id"), py::int_(2)));
  });
  bm::def_method(
      config, "generate_sdp",
      [](py::object c, py::object /*local_ip*/) {
        // Keeps the port as a Python integer of any length, which the error text below can still
        // print in full; a float port raises TypeError.
        py::object number = num(PyNumber_Index(py::object(c.attr("rtp_port")).ptr()));
        int overflow = 0;
        // Reports a number too large for long long through `overflow` instead of raising, so that
        // 10**30 gets a ValueError about the port. Numbers that fit go on to `sdp_description`
        // without a range check here.
        long long port = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow)
          throw tarvik::ValueError("RTP port " + py::str(number).cast<std::string>() + " is outside the UDP port range 1-65535");
        return video::sdp_description(port, py::str(c.attr("drone_ip")).cast<std::string>());
      },
      py::arg("local_ip") = "0.0.0.0");
  m.def("_set_rtp_base_port", &set_stream_base_port, py::arg("config"), py::arg("base"));
}
