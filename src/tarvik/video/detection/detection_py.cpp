// tarvik.video.detection: the detector settings record, the detectors (an abstract base that
// Python classes derive from, the ONNX and YOLO detectors, the filter) and the frame stages
// that draw, crop, count and save detections. Model runtimes load on first use; pre- and
// post-processing run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "bind/truth.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/video/detection/crop_files.hpp"
#include "tarvik/video/detection/detect_core.hpp"
#include "tarvik/video/detection/detect_support_py.hpp"
#include "tarvik/video/detection/yolo_runtime_py.hpp"

namespace py = pybind11;
namespace core = tarvik::video::detect;
namespace dp = tarvik::video::detect_py;
namespace yolo = tarvik::video::yolo;

namespace {

using Clock = std::chrono::steady_clock;

using tarvik::bind::truthy;

// a < b, a <= b, a > b with the host's comparison.
bool compare(py::handle a, py::handle b, int op) {
  // The result is 1, 0, or -1 with a Python error set. Operands stay Python objects, so any type
  // that defines the comparison works, and its exceptions reach the caller.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Wraps the result of a C API call that returns a new reference. The reference is taken over
// without another increment, so a borrowed pointer must not be passed here; null means that a
// Python error is set, and it is thrown.
py::object owned_result(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// `value` unpacked into exactly n items, as `a, b, ... = value` does.
std::vector<py::object> unpack(py::handle value, std::size_t n) {
  std::vector<py::object> items;
  for (py::handle item : value) {
    // Tested before the item is stored, so reading stops at item n + 1 and even an endless
    // iterator ends with an error.
    if (items.size() == n) throw tarvik::ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    items.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (items.size() < n)
    throw tarvik::ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                             std::to_string(items.size()) + ")");
  return items;
}

// Goes through __index__, so a float such as 640.0 raises TypeError instead of being truncated.
// The cast throws when the value does not fit an int.
int index_int(py::handle v) { return owned_result(PyNumber_Index(v.ptr())).cast<int>(); }

// An integer clamped to the range of long long: 2**70 gives LLONG_MAX and -2**70 gives LLONG_MIN.
// Floats raise TypeError, as in index_int. Callers can then compare and clamp huge coordinates
// without handling an overflow error.
long long saturated(py::handle v) {
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(owned_result(PyNumber_Index(v.ptr())).ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  // -1 is also a valid value, so only a pending Python error tells a failure from a real -1.
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// A label as the text it is counted and saved under.
std::string label_text(py::handle label) { return py::str(label).cast<std::string>(); }

// --- detectors ---------------------------------------------------------------------------

struct Detector {
  // The settings are read from this object again at each detection, so a changed threshold applies
  // from the next call. Members such as this one release Python references on destruction, which
  // needs the GIL.
  py::object config;
  core::TimeWindow times;
  virtual ~Detector() = default;
};

// A session of None means not loaded yet. onnx_load fills session and input_name together on first
// use. The mutex is a timed one because LoadLock waits with try_lock_until.
struct OnnxDetector : Detector {
  py::object model_path, class_names, input_size;
  py::object session = py::none(), input_name = py::none();
  std::timed_mutex load_mutex;
};

// model goes from None to a loaded object in yolo_load. Until the names are read from it,
// class_names is an empty dict, so yolo_label falls back to the id as text.
struct YoloDetector : Detector {
  py::object model_path, imgsz;
  py::object model = py::none();
  py::object class_names = py::dict();
  std::timed_mutex load_mutex;
};

// The limits stay Python objects and are compared by Python's rules. None for classes, max_area or
// roi switches that test off; the two minimum tests run for each detection. The inherited config
// is the wrapped detector's own record, not a copy.
struct FilterDetector : Detector {
  py::object detector, classes, min_confidence, min_area, max_area, roi;
};

// Raises the TypeError that Python itself gives for an abstract class. Its wording changed in
// Python 3.12, hence the two branches.
[[noreturn]] void raise_abstract(py::handle type) {
  std::string name = py::str(type.attr("__name__"));
#if PY_VERSION_HEX >= 0x030C0000
  throw tarvik::TypeError("Can't instantiate abstract class " + name +
                          " without an implementation for abstract method 'detect'");
#else
  throw tarvik::TypeError("Can't instantiate abstract class " + name + " with abstract method detect");
#endif
}

// Reads a (width, height) style pair; it must hold exactly two integers, otherwise unpack or
// index_int raises.
std::pair<int, int> int_pair(py::handle v) {
  std::vector<py::object> items = unpack(v, 2);
  return {index_int(items[0]), index_int(items[1])};
}

// --- ONNX detector -----------------------------------------------------------------------

void onnx_load(OnnxDetector& d) {
  // Tested once without the lock, so that calls after loading cost nothing, and again under it,
  // because another thread may have finished loading during the wait. A session assigned through
  // _session also skips loading, in which case _input_name must be assigned as well, since it is
  // set nowhere else.
  if (!d.session.is_none()) return;
  dp::LoadLock lock(d.load_mutex);
  if (!d.session.is_none()) return;
  // Both values are fetched into locals first. If the session or its input name cannot be had, the
  // detector stays unloaded and the next call tries again.
  py::object session = dp::cpu_session(d.model_path);
  py::object name = session.attr("get_inputs")()[py::int_(0)].attr("name");
  d.session = session;
  d.input_name = name;
}

// Makes the tensor for one image and returns it with the picture's (width, height).
// onnx_postprocess needs that pair to scale boxes back, because the picture is stretched to the
// input size without keeping its aspect ratio.
py::tuple onnx_preprocess(OnnxDetector& d, py::object image) {
  auto [in_w, in_h] = int_pair(d.input_size);
  dp::FrameImage frame = dp::bgr_image(image);
  py::array_t<float> tensor = dp::input_tensor(in_w, in_h);
  // The pointer and the runtime reference are obtained while the GIL is held. During the unlocked
  // block the locals tensor and frame keep both buffers alive.
  float* out = tensor.mutable_data();
  tarvik::video::DetectionOps& ops = dp::detection_ops();
  {
    tarvik::bind::GilRelease nogil;
    ops.stretch_to_tensor(frame.image, in_w, in_h, out);
  }
  return py::make_tuple(tensor, py::make_tuple(frame.image.cols, frame.image.rows));
}

// The suppression of the video runtime's detection operations.
core::Suppress suppression(tarvik::video::DetectionOps& ops) {
  // Captures the operations by reference, so the returned function must not outlive them. It
  // touches no Python object and can therefore run without the GIL.
  return [&ops](const auto& boxes, const auto& scores, float score_threshold, float iou_threshold) {
    return ops.suppress(boxes, scores, score_threshold, iou_threshold);
  };
}

// Decodes the first batch element of a 3-axis output. The caller must pass a C-contiguous array
// whose samples are of type T, because the data is read through a raw pointer; further batch
// elements lie behind the first and are not read.
template <class T>
std::vector<core::ScaledBox> decode_batch(const py::array& output, double in_w, double in_h, double orig_w,
                                          double orig_h, double conf, double iou) {
  const T* data = static_cast<const T*>(output.data());
  const std::size_t channels = static_cast<std::size_t>(output.shape(1)), n = static_cast<std::size_t>(output.shape(2));
  // Fetched before the GIL is released, since loading the runtime library needs it. nogil is
  // declared last and so ends first, which takes the GIL back before the other locals go.
  core::Suppress suppress = suppression(dp::detection_ops());
  tarvik::bind::GilRelease nogil;
  return core::decode_stretched<T>(data, channels, n, in_w, in_h, orig_w, orig_h, conf, iou, suppress);
}

// Turns a raw model output into a list of Detection records. orig_size is the (width, height) from
// onnx_preprocess; it and input_size are read as floats, because here they serve only as scale
// factors.
py::list onnx_postprocess(OnnxDetector& d, py::object output, py::object orig_size) {
  py::module_ np = py::module_::import("numpy");
  py::array raw = np.attr("asarray")(output);
  if (raw.ndim() != 3)
    throw tarvik::ValueError("detection output must have 3 axes (1 x (4 + classes) x candidates), not " +
                             std::to_string(raw.ndim()));
  if (raw.shape(0) < 1) throw tarvik::ValueError("detection output holds no batch element");
  std::vector<py::object> size = unpack(orig_size, 2);
  const double orig_w = py::float_(size[0]), orig_h = py::float_(size[1]);
  std::vector<py::object> input = unpack(d.input_size, 2);
  const double in_w = py::float_(input[0]), in_h = py::float_(input[1]);
  const double conf = py::float_(d.config.attr("confidence_threshold"));
  const double iou = py::float_(d.config.attr("iou_threshold"));

  std::vector<core::ScaledBox> boxes;
  const char kind = raw.dtype().kind();
  // Half and single precision are decoded as float32, which holds both exactly. Everything else,
  // such as float64 or integers, is converted to float64, and the confidence threshold is then
  // compared in that type too.
  if (kind == 'f' && raw.itemsize() <= 4) {
    py::array values = dp::float32_array(raw);
    boxes = decode_batch<float>(values, in_w, in_h, orig_w, orig_h, conf, iou);
  } else {
    py::array values = np.attr("ascontiguousarray")(raw, py::arg("dtype") = np.attr("float64"));
    boxes = decode_batch<double>(values, in_w, in_h, orig_w, orig_h, conf, iou);
  }

  py::list found;
  for (const auto& b : boxes) {
    // An id past the end of class_names is labelled with its number, so with 3 names class 5
    // becomes "5". The cast to an unsigned type sends a negative id the same way, as it turns into
    // a huge value.
    py::object label = static_cast<std::size_t>(b.class_id) < py::len(d.class_names)
                           ? py::object(d.class_names[py::int_(b.class_id)])
                           : py::object(py::str(std::to_string(b.class_id)));
    // Corners are truncated first and then subtracted, so the box keeps whole-pixel corners: x1 =
    // 10.9 and x2 = 20.1 give x = 10 and width 20 - 10 = 10. yolo_box truncates the difference
    // instead and gets 9 for the same corners. A NaN or infinite corner raises.
    py::object x1 = dp::trunc_int(b.x1), y1 = dp::trunc_int(b.y1);
    py::object x2 = dp::trunc_int(b.x2), y2 = dp::trunc_int(b.y2);
    found.append(dp::make_detection(label, b.confidence, b.class_id, x1, y1, owned_result(PyNumber_Subtract(x2.ptr(), x1.ptr())),
                                    owned_result(PyNumber_Subtract(y2.ptr(), y1.ptr()))));
  }
  return found;
}

// Runs load, preprocess, session and postprocess in that order. The steps are looked up on self,
// so a Python subclass or a replaced attribute takes effect for each of them.
py::object onnx_detect(py::object self, py::object image) {
  self.attr("_load_model")();
  std::vector<py::object> pre = unpack(self.attr("_preprocess")(image), 2);
  OnnxDetector& d = self.cast<OnnxDetector&>();
  // The session takes its inputs by name. input_name is known only after loading, which is why
  // _load_model has to come first.
  py::dict feed;
  feed[d.input_name] = pre[0];
  // None asks ONNX Runtime for all outputs; the first one is taken as the detections.
  py::object outputs = d.session.attr("run")(py::none(), feed);
  return self.attr("_postprocess")(outputs[py::int_(0)], pre[1]);
}

// --- YOLO detectors ----------------------------------------------------------------------

void yolo_load(YoloDetector& d) {
  // The same check before and after taking the lock as in onnx_load: threads that waited find the
  // model set and return.
  if (!d.model.is_none()) return;
  dp::LoadLock lock(d.load_mutex);
  if (!d.model.is_none()) return;
  // Called for its error alone: a missing onnxruntime is reported with the install hint before any
  // model is built.
  dp::onnxruntime();
  py::object model = py::module_::import("tarvik.video._yolo").attr("YOLOModel")(d.model_path);
  d.model = model;  // kept even if the steps below fail: they are not tried again
  py::object device = d.config.attr("device");
  // With "auto" the model is left where it was created. Any other device value is handed to the
  // model's own to().
  if (device.not_equal(py::str("auto"))) model.attr("to")(device);
  d.class_names = model.attr("names");
}

// The model's name for a class, looked up with dict.get: an id without a name gives its number as
// text, so 7 becomes "7".
py::object yolo_label(const YoloDetector& d, int class_id) {
  py::str fallback(std::to_string(class_id));
  return d.class_names.attr("get")(class_id, fallback);
}

// Values of another runtime's results in host memory as arrays.
py::object to_host(py::object v) {
  // cpu() has to come before numpy(), because a tensor on another device, such as a PyTorch one,
  // cannot become an array until it is in host memory. Values with neither method go straight to
  // asarray.
  if (py::hasattr(v, "cpu")) v = v.attr("cpu")();
  if (py::hasattr(v, "numpy")) v = v.attr("numpy")();
  return py::module_::import("numpy").attr("asarray")(v);
}

// A detection of a YOLO model; with a mask (a segmentation model's), it is in metadata['mask'].
py::object yolo_box(const YoloDetector& d, double conf, int class_id, double x1, double y1, double x2, double y2,
                    py::object mask) {
  // Stays null without a mask, and make_detection then passes no metadata argument at all.
  py::object metadata;
  if (mask) {
    py::dict m;
    m["mask"] = std::move(mask);
    metadata = m;
  }
  // Width and height are the truncated differences, not differences of truncated corners: 10.9 to
  // 20.1 gives x = 10 and width 9, from 9.2.
  return dp::make_detection(yolo_label(d, class_id), conf, class_id, dp::trunc_int(x1), dp::trunc_int(y1),
                            dp::trunc_int(x2 - x1), dp::trunc_int(y2 - y1), metadata);
}

// Shared by YOLODetector (segment false) and YOLOSegmentDetector (segment true). A model of this
// library's own class goes through yolo::predict; any other object is expected to offer a
// predict() method with results holding boxes and masks. Both ways end in yolo_box, so the records
// look the same.
py::list yolo_detect(py::object self, py::object image, bool segment) {
  self.attr("_load_model")();
  YoloDetector& d = self.cast<YoloDetector&>();
  py::object cfg = d.config;
  py::object conf = cfg.attr("confidence_threshold"), iou = cfg.attr("iou_threshold");
  py::object classes = cfg.attr("classes"), verbose = cfg.attr("verbose"), half = cfg.attr("half");
  py::list found;
  // A reference of its own keeps the model alive for the whole call, even if _model is assigned
  // meanwhile.
  py::object model = d.model;

  if (py::isinstance<yolo::Model>(model)) {
    yolo::PredictOptions o;
    o.confidence = static_cast<float>(py::float_(conf));
    o.iou = static_cast<float>(py::float_(iou));
    // An unset option means no class filter. An empty sequence still sets the option, so it is
    // passed on as a filter that names no class, not as None.
    if (!classes.is_none()) {
      o.classes.emplace();
      for (py::handle c : classes) o.classes->push_back(index_int(c));
    }
    o.verbose = truthy(verbose);
    o.imgsz = index_int(d.imgsz);
    o.masks = segment;
    yolo::Prediction p = yolo::predict(model.cast<yolo::Model&>(), image, o);
    // Segmentation asked of a model without masks gives an empty list, not boxes without masks.
    // The other path does the same when the result's masks are None.
    if (segment && !p.segmentation) return found;
    for (std::size_t i = 0; i < p.boxes.size(); ++i) {
      const auto& b = p.boxes[i];
      // Mask i belongs to box i, so both are read with the same index.
      found.append(yolo_box(d, b.score, b.class_id, b.x1, b.y1, b.x2, b.y2,
                            segment ? py::object(p.masks[py::int_(i)]) : py::object()));
    }
    return found;
  }

  // Another runtime's model object: predict, then read its first result's boxes (and masks).
  py::object results = model.attr("predict")(image, py::arg("conf") = conf, py::arg("iou") = iou,
                                             py::arg("classes") = classes, py::arg("verbose") = verbose,
                                             py::arg("half") = half, py::arg("imgsz") = d.imgsz);
  // One image goes in, so only the first result is read; None or an empty sequence counts as
  // nothing found.
  if (results.is_none() || py::len(results) == 0) return found;
  py::object result = results[py::int_(0)];
  py::object masks;
  if (segment) {
    py::object m = result.attr("masks");
    if (m.is_none()) return found;
    // Converted once before the loop, so the masks are not moved to host memory again for each
    // box.
    masks = to_host(m.attr("data"));
  }
  std::size_t i = 0;
  for (py::handle box : result.attr("boxes")) {
    // Each box holds its values with a leading axis of one, hence the index 0 before the four
    // corners, the confidence and the class are read.
    py::object xyxy = to_host(box.attr("xyxy")[py::int_(0)]);
    const double x1 = py::float_(xyxy[py::int_(0)]), y1 = py::float_(xyxy[py::int_(1)]);
    const double x2 = py::float_(xyxy[py::int_(2)]), y2 = py::float_(xyxy[py::int_(3)]);
    const double c = py::float_(box.attr("conf")[py::int_(0)]);
    // Goes through Python's int(), since the class id may arrive as a float: 2.0 becomes 2.
    const int class_id = py::int_(box.attr("cls")[py::int_(0)]).cast<int>();
    found.append(yolo_box(d, c, class_id, x1, y1, x2, y2, segment ? py::object(masks[py::int_(i)]) : py::object()));
    ++i;
  }
  return found;
}

// --- filter ------------------------------------------------------------------------------

py::list filter_detect(FilterDetector& f, py::object image) {
  // Calls detect directly, not the wrapped detector as a frame stage, so no time is recorded
  // there. Calling the filter on a frame times both steps together on the filter.
  py::object found = f.detector.attr("detect")(image);
  const bool label_test = !f.classes.is_none() && truthy(f.classes);
  // None and 0 both mean no upper limit, so a maximum area of 0 does not reject everything.
  const bool max_test = truthy(f.max_area);
  std::vector<py::object> roi;
  py::object right, bottom;
  if (!f.roi.is_none()) {
    roi = unpack(f.roi, 4);
    // The region is (x, y, width, height), so (10, 20, 100, 50) has right = 110 and bottom = 70.
    // Computed once, before the loop.
    right = owned_result(PyNumber_Add(roi[0].ptr(), roi[2].ptr()));
    bottom = owned_result(PyNumber_Add(roi[1].ptr(), roi[3].ptr()));
  }
  py::list kept;
  for (py::handle d : found) {
    if (label_test && !f.classes.contains(d.attr("label"))) continue;
    // The tests run from the cheap label lookup to the region and stop at the first failure. A
    // value equal to a minimum or to the maximum passes. A NaN confidence is not less than
    // anything, so this test keeps it.
    if (compare(d.attr("confidence"), f.min_confidence, Py_LT)) continue;
    py::object bbox = d.attr("bbox");
    py::object area = bbox.attr("area");
    if (compare(area, f.min_area, Py_LT)) continue;
    if (max_test && compare(area, f.max_area, Py_GT)) continue;
    // The box's centre decides, not its overlap with the region, and all four edges count as
    // inside: with the region (10, 20, 100, 50) a centre at (110, 70) is kept. The negated form
    // also drops a NaN centre.
    if (!roi.empty()) {
      std::vector<py::object> c = unpack(bbox.attr("center"), 2);
      if (!(compare(roi[0], c[0], Py_LE) && compare(c[0], right, Py_LE))) continue;
      if (!(compare(roi[1], c[1], Py_LE) && compare(c[1], bottom, Py_LE))) continue;
    }
    kept.append(d);
  }
  return kept;
}

// --- stages ------------------------------------------------------------------------------

struct DrawDetections {
  py::object thickness, font_scale, show_confidence, show_label;
};

// Margins in pixels. They are atomics so that the properties can change them while another thread
// crops; this also makes the object impossible to copy.
struct FrameCrop {
  std::atomic<long long> top{0}, bottom{0}, left{0}, right{0};
  std::atomic<bool> enabled{true};
};

// Replaces the frame's image by its inner part and returns the same frame. For a numpy image the
// slice is a view of the same memory, so no pixels are copied and the rows keep the original
// stride.
py::object crop_frame(FrameCrop& c, py::object frame) {
  if (!c.enabled.load()) return frame;
  // Margins assigned negative after construction count as 0.
  const long long top = std::max(0LL, c.top.load()), bottom = std::max(0LL, c.bottom.load());
  const long long left = std::max(0LL, c.left.load()), right = std::max(0LL, c.right.load());
  py::object image = frame.attr("image");
  py::object shape = image.attr("shape");
  const long long h = saturated(shape[py::int_(0)]), w = saturated(shape[py::int_(1)]);
  // Margins that would leave no row or column: the frame passes untouched (no overflow here).
  if (top >= h || bottom >= h - top || left >= w || right >= w - left) return frame;
  // Rows are cut from top to h - bottom: with h = 100, top = 60 and bottom = 39 one row (60) is
  // left. With bottom = 40 the test above, 40 >= 100 - 60, has already returned the frame.
  auto slice = [](long long a, long long b) { return py::slice(static_cast<py::ssize_t>(a), static_cast<py::ssize_t>(b), 1); };
  frame.attr("image") = image[py::make_tuple(slice(top, h - bottom), slice(left, w - right))];
  return frame;
}

// Keeps one record per frame that had detections, plus running counts per label. Readers take a
// snapshot under the mutex and do their Python work on the copy afterwards.
struct DetectionLogger {
  struct Record {
    py::object frame_number, timestamp, detections;
  };
  std::mutex mutex;  // guards the records and counts; no Python code runs while it is held
  std::vector<Record> records;
  core::LabelCounts counts;

  // Copies records and, if asked, counts under a single lock, so the two belong to the same
  // moment. Copying a record raises Python reference counts, so the GIL must be held.
  std::vector<Record> snapshot(core::LabelCounts* counts_out = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    if (counts_out) *counts_out = counts;
    return records;
  }
  // Takes the length of each detections object at the time of asking; the records refer to those
  // objects and do not copy them. len() may run Python code, so this works on a snapshot and not
  // under the mutex.
  static long long total(const std::vector<Record>& records) {
    long long n = 0;
    for (const auto& r : records) n += static_cast<long long>(py::len(r.detections));
    return n;
  }
};

py::object log_frame(DetectionLogger& log, py::object frame) {
  py::object detections = frame.attr("detections");
  if (!truthy(detections)) return frame;
  // Labels and frame attributes are read before the lock is taken, because reading them can run
  // Python code, which might release the GIL or come back to this logger. An exception here also
  // leaves the log unchanged.
  std::vector<std::string> labels;
  for (py::handle d : detections) labels.push_back(label_text(d.attr("label")));
  DetectionLogger::Record record{frame.attr("frame_number"), frame.attr("timestamp"), detections};
  std::lock_guard<std::mutex> lock(log.mutex);
  // Record and counts change under the same lock, so a snapshot does not see a frame without its
  // labels.
  log.records.push_back(std::move(record));
  for (const auto& l : labels) log.counts.add(l);
  return frame;
}

// The settings of the crop-writing stage with its memory of what was written. The confidence limit
// and the format stay Python objects, so comparison and formatting follow Python's rules.
struct SaveDetectionCrop {
  SaveDetectionCrop(std::string dir, py::object min, py::object format, bool one_per_class)
      : save_dir(std::move(dir)), min_confidence(std::move(min)), filename_format(std::move(format)), saved(one_per_class) {}
  std::string save_dir;
  py::object min_confidence, filename_format;
  tarvik::video::crops::SavedCrops saved;
};

// Writes a file for each detection that passes the confidence test, has a label still open and has
// a region inside the image. Skipped detections do not stop the others, while a Python error, say
// from the format, ends the call.
py::object save_crops(SaveDetectionCrop& s, py::object frame) {
  py::object detections = frame.attr("detections");
  if (!truthy(detections)) return frame;
  py::object image = frame.attr("image");
  py::object shape = image.attr("shape");
  const long long h = saturated(shape[py::int_(0)]), w = saturated(shape[py::int_(1)]);
  // Filled at the first crop that is really needed, then reused. A frame whose detections are all
  // skipped costs no layout check or copy.
  std::optional<dp::FrameImage> view;
  for (py::handle d : detections) {
    py::object confidence = d.attr("confidence");
    if (compare(confidence, s.min_confidence, Py_LT)) continue;
    std::string label = label_text(d.attr("label"));
    if (s.saved.done(label)) continue;
    // Box corners must be integers, since saturated raises TypeError for floats. Huge values are
    // clamped to long long before the region is cut to the image.
    std::vector<py::object> xyxy = unpack(d.attr("bbox").attr("to_xyxy")(), 4);
    const auto region = tarvik::video::crops::clamp_region(
        {saturated(xyxy[0]), saturated(xyxy[1]), saturated(xyxy[2]), saturated(xyxy[3])}, w, h);
    if (!region) continue;
    // Ordinary str.format with four named fields. The default format turns the label text person,
    // confidence 0.914 and frame 12 into person_0.91_12.jpg. The timestamp is cut to a whole
    // number, so 12.9 is offered as 12.
    py::object name = s.filename_format.attr("format")(
        py::arg("label") = py::str(tarvik::video::crops::safe_label(label)), py::arg("confidence") = confidence,
        py::arg("frame") = frame.attr("frame_number"),
        py::arg("timestamp") = owned_result(PyNumber_Long(frame.attr("timestamp").ptr())));
    const std::string path = tarvik::video::crops::crop_path(s.save_dir, py::str(name).cast<std::string>());
    if (!view) view = dp::frame_image(image);
    // Points into the view's memory without copying. view lives outside the loop and holds the
    // array, so the pointer stays valid while the GIL is released below.
    const tarvik::video::StridedImage crop = tarvik::video::crops::sub_image(view->image, *region);
    // The part after the last slash, or the whole path without one. The encoder picks the image
    // format from its extension.
    const std::string file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    tarvik::video::DetectionOps& ops = dp::detection_ops();
    bool written = false;
    {
      tarvik::bind::GilRelease nogil;
      std::vector<std::uint8_t> bytes = ops.encode_image(file_name, crop);
      // An encoder failure shows as an empty buffer; nothing is written then.
      written = !bytes.empty() && tarvik::video::crops::write_file(path, bytes, s.save_dir);
    }
    if (written) s.saved.add(path, label);  // else the label stays open for a later crop
  }
  return frame;
}

}  // namespace

TARVIK_PY_MODULE(video_detection, "tarvik.video.detection", m) {
  // Imported up front, so a problem with one of these modules shows when this module is imported
  // and not at the first detection.
  py::module_::import("numpy");
  py::module_::import("tarvik.video.types");
  py::module_::import("tarvik.video._yolo");

  // --- DetectorConfig ----------------------------------------------------------------------
  tarvik::bind::model::ClassFactory factory(m);
  // The Python class of the settings record. The constructors below capture it and call it with
  // keywords, so fields they do not name take the record's defaults.
  py::object config_cls = factory.make_record(core::detector_config_schema());

  // --- BaseDetector ------------------------------------------------------------------------
  py::class_<Detector> base(m, "BaseDetector", py::dynamic_attr(),
                            "Abstract detector: derived classes supply detect(image); calling the detector with a "
                            "Frame fills its detections and times the call.");
  base.def(
          "__init__",
          [config_cls](py::detail::value_and_holder& v_h, py::object config) {
            // The constructor is written by hand because it needs the type being created. If that
            // type's detect is still the very function of BaseDetector, nothing overrides it and
            // creation is refused before any object is allocated.
            py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(v_h.inst)));
            if (type.attr("detect").is(py::type::of<Detector>().attr("detect"))) raise_abstract(type);
            auto* d = new Detector();
            d->config = config.is_none() ? config_cls() : config;
            // Hands the object to pybind11, which owns and deletes it from here on.
            v_h.value_ptr() = d;
          },
          py::detail::is_new_style_constructor(), py::arg("config") = py::none())
      .def(
          "detect",
          [](py::object, py::object) -> py::object {
            // Reached when a derived detect calls the base version through super(), as
            // BaseDetector itself cannot be created.
            PyErr_SetString(PyExc_NotImplementedError, "detect() is supplied by the derived detector");
            throw py::error_already_set();
          },
          py::arg("image"), "The objects found in an image (uint8 rows x columns x 3, B, G, R).")
      .def(
          "__call__",
          [](py::object self, py::object frame) {
            // Looks detect up on self, so the derived class's version runs. If it raises, the
            // frame keeps its earlier detections and no time is recorded.
            Detector& d = self.cast<Detector&>();
            const auto start = Clock::now();
            py::object found = self.attr("detect")(frame.attr("image"));
            frame.attr("detections") = found;
            // Wall time from a clock that does not jump. For the detectors that load on first use,
            // the first sample includes loading the model.
            d.times.record(std::chrono::duration<double>(Clock::now() - start).count());
            return frame;
          },
          py::arg("frame"))
      .def_readwrite("config", &Detector::config)
      .def_property_readonly("avg_inference_time", [](const Detector& d) { return d.times.mean_ms(); })
      .def("_record_time", [](Detector& d, double elapsed) { d.times.record(elapsed); }, py::arg("elapsed"))
      .def_property(
          "_inference_times", [](const Detector& d) { return d.times.samples(); },
          [](Detector& d, std::vector<double> samples) { d.times.assign(std::move(samples)); })
      .def_property(
          "_max_time_samples", [](const Detector& d) { return d.times.limit(); },
          [](Detector& d, long long n) { d.times.set_limit(n); });

  // --- ONNXDetector ------------------------------------------------------------------------
  py::class_<OnnxDetector, Detector>(m, "ONNXDetector",
                                     "Detector for YOLO-layout ONNX exports, run by ONNX Runtime on the CPU.")
      .def(py::init([config_cls](py::object model_path, py::object class_names, py::object confidence,
                                 py::object iou_threshold, py::object input_size) {
             // Loads nothing: the model file is first opened by _load_model. The path goes through
             // str(), so a pathlib path works, and class_names and input_size are kept as
             // references to the caller's objects.
             auto d = std::make_unique<OnnxDetector>();
             d->config = config_cls(py::arg("confidence_threshold") = confidence,
                                    py::arg("iou_threshold") = iou_threshold);
             d->model_path = py::str(model_path);
             d->class_names = class_names;
             d->input_size = input_size;
             return d;
           }),
           py::arg("model_path"), py::arg("class_names"), py::arg("confidence") = 0.25,
           py::arg("iou_threshold") = 0.45, py::arg("input_size") = py::make_tuple(640, 640))
      .def("detect", &onnx_detect, py::arg("image"))
      .def("_load_model", &onnx_load)
      .def("_preprocess", &onnx_preprocess, py::arg("image"))
      .def("_postprocess", &onnx_postprocess, py::arg("output"), py::arg("orig_size"))
      .def_readwrite("_model_path", &OnnxDetector::model_path)
      .def_readwrite("_class_names", &OnnxDetector::class_names)
      .def_readwrite("_input_size", &OnnxDetector::input_size)
      .def_readwrite("_session", &OnnxDetector::session)
      .def_readwrite("_input_name", &OnnxDetector::input_name);

  // --- YOLODetector, YOLOSegmentDetector ---------------------------------------------------
  py::class_<YoloDetector, Detector> yolo_cls(m, "YOLODetector",
                                              "Detector for YOLO models exported to ONNX (a '.pt' name reads the "
                                              "'.onnx' file beside it).");
  yolo_cls
      .def(py::init([config_cls](py::object model_path, py::object confidence, py::object iou_threshold,
                                 py::object classes, py::object device, py::object half, py::object verbose,
                                 py::object imgsz) {
             // No model is loaded here either, so a wrong path or a missing onnxruntime shows at
             // the first detection or when class_names is read.
             auto d = std::make_unique<YoloDetector>();
             d->config = config_cls(py::arg("confidence_threshold") = confidence,
                                    py::arg("iou_threshold") = iou_threshold, py::arg("classes") = classes,
                                    py::arg("device") = device, py::arg("half") = half, py::arg("verbose") = verbose);
             d->model_path = py::str(model_path);
             d->imgsz = imgsz;
             return d;
           }),
           py::arg("model_path") = "yolov8n.pt", py::arg("confidence") = 0.25, py::arg("iou_threshold") = 0.45,
           py::arg("classes") = py::none(), py::arg("device") = "auto", py::arg("half") = false,
           py::arg("verbose") = false, py::arg("imgsz") = 640)
      .def("detect", [](py::object self, py::object image) { return yolo_detect(self, image, false); },
           py::arg("image"))
      .def_property_readonly("class_names",
                             [](py::object self) {
                               // Reading the property loads the model if needed, because the names
                               // come from it.
                               self.attr("_load_model")();
                               return self.cast<YoloDetector&>().class_names;
                             })
      .def(
          "set_classes",
          [](py::object self, py::object classes) {
            // Loaded first, since only the model object can tell whether it supports changing its
            // classes.
            self.attr("_load_model")();
            py::object model = self.cast<YoloDetector&>().model;
            if (!py::hasattr(model, "set_classes"))
              throw tarvik::RuntimeError(
                  "set_classes() only works with YOLO-World models. Use a model like 'yolov8s-world.pt'");
            model.attr("set_classes")(classes);
          },
          py::arg("classes"))
      .def("_load_model", &yolo_load)
      .def_readwrite("_model_path", &YoloDetector::model_path)
      .def_readwrite("_imgsz", &YoloDetector::imgsz)
      .def_readwrite("_model", &YoloDetector::model)
      .def_readwrite("_class_names", &YoloDetector::class_names);

  // Derived without state or constructor of its own: only detect differs.
  py::dict seg_ns;
  // The class is made as a Python class statement would make it, with a namespace, a tuple of
  // bases and the metaclass of YOLODetector. It inherits the constructor and the C++ state, so
  // yolo_detect can cast its instances to YoloDetector.
  seg_ns["__module__"] = m.attr("__name__");
  seg_ns["__doc__"] = "YOLO detector for segmentation models: each detection carries its instance mask in "
                      "metadata['mask'].";
  py::object seg_cls = py::type::of(yolo_cls)(py::str("YOLOSegmentDetector"), py::make_tuple(yolo_cls), seg_ns);
  // is_method makes the function bind self when it is read from an instance; a plain built-in
  // function set on a class would be called without it.
  seg_cls.attr("detect") = py::cpp_function([](py::object self, py::object image) { return yolo_detect(self, image, true); },
                                            py::name("detect"), py::is_method(seg_cls), py::arg("image"));
  m.attr("YOLOSegmentDetector") = seg_cls;

  // --- FilterDetector ----------------------------------------------------------------------
  py::class_<FilterDetector, Detector>(m, "FilterDetector",
                                       "Wraps a detector and keeps the detections that pass label, confidence, "
                                       "area and region tests.")
      .def(py::init([](py::object detector, py::object classes, py::object min_confidence, py::object min_area,
                       py::object max_area, py::object roi) {
             auto f = std::make_unique<FilterDetector>();
             // Shares the wrapped detector's settings record, so changing a field through either
             // one affects both. Assigning a new config to the wrapped detector later does not
             // reach the filter.
             f->config = detector.attr("config");
             f->detector = detector;
             // A set makes each label test a hash lookup and detaches the filter from the caller's
             // sequence. None and an empty sequence both become None, which means that all labels
             // pass.
             f->classes = !classes.is_none() && truthy(classes) ? py::object(py::set(classes)) : py::object(py::none());
             f->min_confidence = min_confidence;
             f->min_area = min_area;
             f->max_area = max_area;
             f->roi = roi;
             return f;
           }),
           py::arg("detector"), py::arg("classes") = py::none(), py::arg("min_confidence") = 0.0,
           py::arg("min_area") = 0, py::arg("max_area") = py::none(), py::arg("roi") = py::none())
      .def("detect", &filter_detect, py::arg("image"))
      .def_readwrite("_detector", &FilterDetector::detector)
      .def_readwrite("_classes", &FilterDetector::classes)
      .def_readwrite("_min_confidence", &FilterDetector::min_confidence)
      .def_readwrite("_min_area", &FilterDetector::min_area)
      .def_readwrite("_max_area", &FilterDetector::max_area)
      .def_readwrite("_roi", &FilterDetector::roi);

  // --- DrawDetections ----------------------------------------------------------------------
  py::class_<DrawDetections>(m, "DrawDetections", "Frame stage that draws the frame's detections into its image.")
      .def(py::init([](py::object thickness, py::object font_scale, py::object show_confidence, py::object show_label) {
             return DrawDetections{thickness, font_scale, show_confidence, show_label};
           }),
           py::arg("thickness") = 2, py::arg("font_scale") = 0.6, py::arg("show_confidence") = true,
           py::arg("show_label") = true)
      .def(
          "__call__",
          [](DrawDetections& s, py::object frame) {
            // Without detections the drawing is skipped and the frame keeps its image object.
            if (!truthy(frame.attr("detections"))) return frame;
            frame.attr("image") =
                frame.attr("draw_detections")(py::arg("thickness") = s.thickness, py::arg("font_scale") = s.font_scale);
            return frame;
          },
          py::arg("frame"))
      .def_readwrite("_thickness", &DrawDetections::thickness)
      .def_readwrite("_font_scale", &DrawDetections::font_scale)
      .def_readwrite("_show_confidence", &DrawDetections::show_confidence)
      .def_readwrite("_show_label", &DrawDetections::show_label);

  // --- FrameCrop ---------------------------------------------------------------------------
  py::class_<FrameCrop> crop(m, "FrameCrop", "Frame stage that cuts fixed margins off every frame's image.");
  crop.def(py::init([](long long top, long long bottom, long long left, long long right) {
             // Built on the heap, since the atomics can be neither copied nor moved. Negative
             // margins are stored as 0 here, while the properties below store what they are given
             // and crop_frame does the clamping.
             auto c = std::make_unique<FrameCrop>();
             c->top = std::max(0LL, top);
             c->bottom = std::max(0LL, bottom);
             c->left = std::max(0LL, left);
             c->right = std::max(0LL, right);
             return c;
           }),
           py::arg("top") = 0, py::arg("bottom") = 0, py::arg("left") = 0, py::arg("right") = 0)
      .def("__call__", &crop_frame, py::arg("frame"))
      .def_property(
          "enabled", [](const FrameCrop& c) { return c.enabled.load(); }, [](FrameCrop& c, bool v) { c.enabled = v; });
  // Defines four properties from one pair of accessors, each capturing the pointer to its own
  // margin.
  for (auto [name, field] : {std::pair{"top", &FrameCrop::top}, std::pair{"bottom", &FrameCrop::bottom},
                             std::pair{"left", &FrameCrop::left}, std::pair{"right", &FrameCrop::right}}) {
    crop.def_property(
        name, [field](const FrameCrop& c) { return (c.*field).load(); },
        [field](FrameCrop& c, long long v) { (c.*field).store(v); });
  }

  // --- DetectionLogger ---------------------------------------------------------------------
  py::class_<DetectionLogger>(m, "DetectionLogger",
                              "Frame stage that keeps the frames with detections and counts detections per label.")
      .def(py::init<>())
      .def("__call__", &log_frame, py::arg("frame"))
      .def_property_readonly("total_detections",
                             [](DetectionLogger& log) { return DetectionLogger::total(log.snapshot()); })
      .def_property_readonly("class_counts",
                             [](DetectionLogger& log) {
                               core::LabelCounts counts;
                               log.snapshot(&counts);
                               py::dict out;
                               // The order of first counting carries over, as a dict keeps
                               // insertion order.
                               for (const auto& [label, n] : counts.items()) out[py::str(label)] = n;
                               return out;
                             })
      .def("get_summary",
           [](DetectionLogger& log) {
             core::LabelCounts counts;
             auto records = log.snapshot(&counts);
             // Each record stands for one frame with detections, so their number is the frame
             // total. Records and counts come from the same snapshot; the detection total is taken
             // after the lock has been released.
             return counts.summary(static_cast<long long>(records.size()), DetectionLogger::total(records));
           })
      .def("clear",
           [](DetectionLogger& log) {
             std::vector<DetectionLogger::Record> gone;  // released after the lock: that may run Python code
             // Locals are destroyed in reverse order, so the lock has to stay declared after gone
             // for the records to be released outside it.
             std::lock_guard<std::mutex> lock(log.mutex);
             gone.swap(log.records);
             log.counts.clear();
           })
      .def_property_readonly("_detections",
                             [](DetectionLogger& log) {
                               py::list out;
                               for (const auto& r : log.snapshot())
                                 out.append(py::make_tuple(r.frame_number, r.timestamp, r.detections));
                               return out;
                             })
      .def_property_readonly("_class_counts", [](py::object self) { return self.attr("class_counts"); });

  // --- SaveDetectionCrop -------------------------------------------------------------------
  py::class_<SaveDetectionCrop>(m, "SaveDetectionCrop",
                                "Frame stage that writes the image regions of detections to files in a folder.")
      .def(py::init([](py::object save_dir, bool one_per_class, py::object min_confidence,
                       py::object filename_format) {
             py::module_ os = py::module_::import("os");
             // fspath accepts text and path objects and raises for other types. It can also return
             // bytes, which the next test refuses.
             py::object dir = os.attr("fspath")(save_dir);
             if (!py::isinstance<py::str>(dir)) throw tarvik::TypeError("save_dir must be a text path");
             auto s = std::make_unique<SaveDetectionCrop>(dir.cast<std::string>(), min_confidence, filename_format,
                                                          one_per_class);
             // Creates missing parent folders too and accepts an existing folder. If the folder
             // cannot be made, construction fails, not the first save.
             os.attr("makedirs")(dir, py::arg("exist_ok") = true);
             return s;
           }),
           py::arg("save_dir") = "detections", py::arg("one_per_class") = true, py::arg("min_confidence") = 0.0,
           py::arg("filename_format") = "{label}_{confidence:.2f}_{frame}.jpg")
      .def("__call__", &save_crops, py::arg("frame"))
      .def_property_readonly("saved_files", [](SaveDetectionCrop& s) { return s.saved.files(); })
      .def_property_readonly("saved_classes",
                             [](SaveDetectionCrop& s) {
                               // Builds a new set on each read, so changing it does not affect
                               // which labels count as saved.
                               py::set out;
                               for (const auto& l : s.saved.labels()) out.add(py::str(l));
                               return out;
                             })
      .def("reset", [](SaveDetectionCrop& s) { s.saved.reset(); })
      .def_property_readonly("_save_dir", [](const SaveDetectionCrop& s) { return s.save_dir; })
      .def_property_readonly("_one_per_class", [](const SaveDetectionCrop& s) { return s.saved.one_per_class(); })
      .def_readonly("_min_confidence", &SaveDetectionCrop::min_confidence)
      .def_readonly("_filename_format", &SaveDetectionCrop::filename_format)
      .def_property_readonly("_saved_files", [](py::object self) { return self.attr("saved_files"); })
      .def_property_readonly("_saved_classes", [](py::object self) { return self.attr("saved_classes"); });
}
