// tarvik.video._yolo: the YOLO runtime layer. It opens local ONNX files only (a ".pt" name
// stands for the ".onnx" file of the same name beside it) and never downloads anything.
#include "tarvik/video/detection/yolo_runtime_py.hpp"

#include <pybind11/numpy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/video/detection/class_names.hpp"
#include "tarvik/video/detection/detect_support_py.hpp"

namespace tarvik::video::yolo {

namespace dp = detect_py;

namespace {

// Opens a YOLO model in an ONNX Runtime session and turns one picture into boxes and, for
// segmentation models, masks. open_model fills a Model once with the session and the facts read
// from it. predict letterboxes the frame into a tensor, runs the session and decodes the raw
// output with that same Letterbox, which ties tensor coordinates to picture pixels. Session calls
// hold the GIL; the pixel and decoding work runs with it released. The Python class exposes
// loading and the model's properties, but not predict.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The ONNX file to open for a model name: a ".pt" name is read from the ".onnx" file beside it.
std::string onnx_file_for(const std::string& path) {
  // Keeps size() - 3 below from wrapping around on a shorter name.
  if (path.size() < 3) return path;
  std::string suffix = path.substr(path.size() - 3);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  if (suffix != ".pt") return path;
  // The suffix was compared in lower case, so "a/Best.PT" becomes "a/Best.onnx".
  std::string onnx = path.substr(0, path.size() - 3) + ".onnx";
  if (is_file(onnx)) return onnx;
  std::string message = "cannot load '" + path + "': YOLO models are read from ONNX files only, and there is no '" +
                        onnx + "' beside it. Export the model to ONNX and save it as '" + onnx + "'.";
  PyErr_SetString(PyExc_FileNotFoundError, message.c_str());
  throw py::error_already_set();
}

// A fixed positive dimension of a model input, or 0 for a dynamic one.
int fixed_dim(py::handle d) {
  // ONNX Runtime reports a dynamic axis as a name or None, not as an int.
  if (!PyLong_Check(d.ptr())) return 0;
  long long v = d.cast<long long>();
  return v > 0 && v < (1 << 16) ? static_cast<int>(v) : 0;
}

Model open_model(const py::object& given) {
  Model m;
  m.path = onnx_file_for(py::str(given));
  m.session = dp::cpu_session(py::str(m.path));
  py::object input = m.session.attr("get_inputs")()[py::int_(0)];
  m.input_name = input.attr("name");
  py::list shape = py::list(input.attr("shape"));
  // The axes are read as batch, channels, height, width; with another count both sizes stay 0 and
  // predict falls back on imgsz.
  if (py::len(shape) == 4) {
    m.input_h = fixed_dim(shape[2]);
    m.input_w = fixed_dim(shape[3]);
  }
  m.half_input = py::str(input.attr("type")).cast<std::string>() == "tensor(float16)";
  py::dict meta = m.session.attr("get_modelmeta")().attr("custom_metadata_map");
  // Without usable metadata the dict stays empty, and label_of then shows class numbers.
  if (meta.contains("names")) {
    if (auto names = parse_class_names(py::str(meta["names"]).cast<std::string>()))
      for (const auto& [id, name] : *names) m.names[py::int_(id)] = py::str(name);
  }
  return m;
}

std::string task_of(const Model& m) {
  py::list outputs = m.session.attr("get_outputs")();
  // A second output with four axes is taken as the mask prototypes; predict applies the same test
  // to the arrays it gets back.
  if (py::len(outputs) >= 2 && py::len(outputs[1].attr("shape")) == 4) return "segment";
  return "detect";
}

// An id missing from the names becomes its own number as text: class 7 gives "7".
py::object label_of(const Model& m, int class_id) {
  py::object name = m.names.attr("get")(class_id);
  return name.is_none() ? py::str(std::to_string(class_id)) : name;
}

// Hands the buffer to NumPy without a copy: the capsule becomes the array's base and deletes the
// vector when the last reference to it goes.
py::array owned_masks(std::unique_ptr<std::vector<std::uint8_t>> buf, std::size_t n, int h, int w) {
  if (n == 0) return py::array_t<std::uint8_t>({py::ssize_t{0}, py::ssize_t{h}, py::ssize_t{w}});
  // Taken first, because release() leaves buf empty.
  std::uint8_t* data = buf->data();
  py::capsule owner(buf.release(), [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  // Byte strides of the mask, row and column axes: masks of 480 rows by 640 columns give 307200,
  // 640 and 1.
  const py::ssize_t plane = static_cast<py::ssize_t>(h) * w;
  return py::array(py::dtype::of<std::uint8_t>(), {static_cast<py::ssize_t>(n), py::ssize_t{h}, py::ssize_t{w}},
                   {plane, py::ssize_t{w}, py::ssize_t{1}}, data, owner);
}

}  // namespace

Prediction predict(Model& m, py::handle image, const PredictOptions& o) {
  dp::FrameImage frame = dp::bgr_image(image);
  if (o.imgsz <= 0) throw ValueError("imgsz must be positive");
  // Rounds up to a multiple of 32: 640 stays 640, 641 becomes 672.
  const int side = std::max(32, (o.imgsz + 31) / 32 * 32);  // the models' stride
  // A size fixed by the model overrides imgsz, separately for each axis.
  const int in_w = m.input_w > 0 ? m.input_w : side;
  const int in_h = m.input_h > 0 ? m.input_h : side;
  py::array_t<float> tensor = dp::input_tensor(in_w, in_h);
  float* tensor_data = tensor.mutable_data();
  DetectionOps& ops = dp::detection_ops();
  Letterbox lb;
  {
    // No Python object may be created or released in this scope; tensor_data was fetched
    // beforehand for that reason.
    tarvik::bind::GilRelease nogil;
    lb = ops.letterbox_to_tensor(frame.image, in_w, in_h, tensor_data);
  }
  py::dict feed;
  // The session rejects an input of the wrong element type, so a float16 model gets a converted
  // copy.
  feed[m.input_name] = m.half_input ? tensor.attr("astype")("float16") : py::object(tensor);
  // Started after the letterbox, so the time told covers inference, decoding and masks but not the
  // preparation of the frame.
  const auto start = std::chrono::steady_clock::now();
  // None asks for every output in the model's own order, which the indexes 0 and 1 below rely on.
  py::object outputs = m.session.attr("run")(py::none(), feed);

  py::array_t<float> out = dp::float32_array(outputs[py::int_(0)]);
  if (out.ndim() != 3 || out.shape(0) < 1)
    throw ValueError("YOLO output must have 3 axes: 1 x channels x candidates");
  Prediction p;
  py::array_t<float> protos;
  int nm = 0, mh = 0, mw = 0;
  if (py::len(outputs) >= 2) {
    py::array second = py::module_::import("numpy").attr("asarray")(outputs[py::int_(1)]);
    if (second.ndim() == 4 && second.shape(0) >= 1) {
      protos = dp::float32_array(second);
      nm = static_cast<int>(protos.shape(1));
      mh = static_cast<int>(protos.shape(2));
      mw = static_cast<int>(protos.shape(3));
      p.segmentation = true;
    }
  }
  const std::size_t channels = static_cast<std::size_t>(out.shape(1)), n = static_cast<std::size_t>(out.shape(2));
  // Each candidate holds 4 box values, the class scores, then nm mask coefficients: 116 channels
  // with nm = 32 leave 80 classes. Signed arithmetic lets too few channels show as a value below 1
  // instead of wrapping around.
  const long long classes = static_cast<long long>(channels) - 4 - nm;
  if (classes < 1)
    throw ValueError("YOLO output has " + std::to_string(channels) + " channels: too few for 4 box values, class " +
                     "scores and " + std::to_string(nm) + " mask coefficients");

  detect::YoloDecodeOptions decode;
  decode.classes = static_cast<int>(classes);
  decode.confidence = o.confidence;
  decode.iou = o.iou;
  // Borrowed from the caller's options, which outlive the decoding; null means that no filter was
  // given, which differs from an empty list.
  decode.class_filter = o.classes ? &*o.classes : nullptr;
  std::unique_ptr<std::vector<std::uint8_t>> masks;
  const bool want_masks = o.masks && p.segmentation;
  {
    tarvik::bind::GilRelease nogil;
    p.boxes = detect::decode_yolo(out.data(), channels, n, lb, decode,
                                  [&ops](const auto& boxes, const auto& scores, float score_threshold, float iou_threshold) {
                                    return ops.suppress(boxes, scores, score_threshold, iou_threshold);
                                  });
    if (want_masks) {
      // One zeroed plane per kept box at the original picture's size: 3 boxes on a 640 x 480 frame
      // take 921600 bytes.
      masks = std::make_unique<std::vector<std::uint8_t>>(
          p.boxes.size() * static_cast<std::size_t>(lb.orig_w) * static_cast<std::size_t>(lb.orig_h), 0);
      if (!p.boxes.empty())
        detect::yolo_masks(out.data(), channels, n, decode.classes, protos.data(), nm, mh, mw, lb, p.boxes,
                           masks->data());
    }
  }
  // Runs after the GIL is held again, since it creates Python objects. When masks were not wanted,
  // p.masks stays a null handle, not None.
  if (want_masks) p.masks = owned_masks(std::move(masks), p.boxes.size(), lb.orig_h, lb.orig_w);
  if (o.verbose)
    diag::line(detect::prediction_line(
        p.boxes, in_w, in_h, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        [&m](int id) { return py::str(label_of(m, id)).cast<std::string>(); }));
  return p;
}

}  // namespace tarvik::video::yolo

namespace py = pybind11;
namespace yolo = tarvik::video::yolo;

TARVIK_PY_MODULE(video_yolo, "tarvik.video._yolo", m) {
  py::module_::import("numpy");
  py::class_<yolo::Model>(m, "YOLOModel",
                          "A YOLO detection or segmentation model exported to ONNX, run on the CPU by ONNX Runtime.")
      .def(py::init([](py::object model) { return yolo::open_model(model); }), py::arg("model"))
      .def_property_readonly("path", [](const yolo::Model& m) { return m.path; })
      .def_property_readonly("names", [](const yolo::Model& m) { return m.names; })
      .def_property_readonly("device", [](const yolo::Model& m) { return m.device; })
      .def_property_readonly("task", [](const yolo::Model& m) { return yolo::task_of(m); })
      .def_property_readonly("input_size",
                             [](const yolo::Model& m) -> py::object {
                               // Width comes first, unlike the model's own axis order; one dynamic
                               // axis is enough to give None.
                               if (m.input_w > 0 && m.input_h > 0) return py::make_tuple(m.input_w, m.input_h);
                               return py::none();
                             })
      .def(
          "to",
          [](py::object self, const std::string& device) {
            std::string d = device;
            std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
            if (d != "cpu" && d != "auto")
              throw tarvik::ValueError("device '" + device + "' is not available: YOLO models run on the CPU ('cpu')");
            // "auto" is stored as "cpu" too, so the device property gives the real device.
            self.cast<yolo::Model&>().device = "cpu";
            return self;
          },
          py::arg("device"))
      .def("__repr__", [](const yolo::Model& m) { return "YOLOModel('" + m.path + "')"; });
}
