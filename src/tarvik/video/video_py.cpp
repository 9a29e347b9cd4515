// tarvik.video: the frame data model at once, the receivers and the detection, display,
// recording and web stages on first read, each from its module. A module that cannot be
// loaded makes its names raise ImportError with an install hint, caused by the import failure.
#include <pybind11/pybind11.h>

#include <array>

#include "bind/module.hpp"

namespace py = pybind11;

namespace {

// One row of the table: the name read on the package, the module that defines it under the same
// name, and the advice that ends the error text when that module cannot be imported.
struct LazyExport {
  const char* name;
  const char* module;
  const char* hint;
};

constexpr const char* kStreamHint = "Install the 'video' extra for streaming support.";
constexpr const char* kDisplayHint = "Install the 'video' extra for display support.";
constexpr const char* kRecordingHint = "Install the 'video' extra for recording support.";
constexpr const char* kVisionHint = "Install the 'vision' extra for detection support.";
constexpr const char* kYoloHint = "Install the YOLO detection dependencies.";
constexpr const char* kWebHint = "Install the 'web' extra for browser streaming support.";

// The leading dot makes each module relative to the package: ".stream" resolves to
// "tarvik.video.stream". The array size must equal the number of rows, since a missing row would
// leave null pointers that the module body below uses as strings.
constexpr std::array<LazyExport, 21> kLazyExports{{
    {"VideoStream", ".stream", kStreamHint},
    {"VideoStreamSimple", ".stream", kStreamHint},
    {"RTSPStream", ".stream", kStreamHint},
    {"VideoDisplay", ".display", kDisplayHint},
    {"VideoDisplayAsync", ".display", kDisplayHint},
    {"show_frame", ".display", kDisplayHint},
    {"VideoRecorder", ".recording", kRecordingHint},
    {"SegmentedRecorder", ".recording", kRecordingHint},
    {"RecordingConfig", ".recording", kRecordingHint},
    {"BaseDetector", ".detection", kVisionHint},
    {"DetectorConfig", ".detection", kVisionHint},
    {"DrawDetections", ".detection", kVisionHint},
    {"DetectionLogger", ".detection", kVisionHint},
    {"FilterDetector", ".detection", kVisionHint},
    {"FrameCrop", ".detection", kVisionHint},
    {"SaveDetectionCrop", ".detection", kVisionHint},
    {"ONNXDetector", ".detection", kVisionHint},
    {"YOLODetector", ".detection", kYoloHint},
    {"YOLOSegmentDetector", ".detection", kYoloHint},
    {"MJPEGStreamer", ".web", kWebHint},
    {"WebStreamServer", ".web", kWebHint},
}};

// The 6 names loaded at once plus the 21 lazy ones. A star import reads each of them, so it loads
// every lazy module and fails if one is unavailable. The size must match here too.
constexpr std::array<const char*, 27> kAll{
    "Frame",           "Detection",        "BoundingBox",   "FrameCallback",     "StreamState",   "StreamConfig",
    "VideoStream",     "VideoStreamSimple", "RTSPStream",   "VideoDisplay",      "VideoDisplayAsync", "show_frame",
    "VideoRecorder",   "SegmentedRecorder", "RecordingConfig", "BaseDetector",   "DetectorConfig", "ONNXDetector",
    "YOLODetector",    "YOLOSegmentDetector", "FilterDetector", "DrawDetections", "DetectionLogger", "FrameCrop",
    "SaveDetectionCrop", "MJPEGStreamer",  "WebStreamServer",
};

}  // namespace

TARVIK_PY_PACKAGE(video_package, "tarvik.video", m) {
  // Placed in the module's namespace because `__getattr__` looks it up there at each call;
  // replacing the attribute changes how lazy names are loaded.
  m.attr("import_module") = py::module_::import("importlib").attr("import_module");
  py::module_ types = py::module_::import("tarvik.video.types");
  for (const char* name : {"BoundingBox", "Detection", "Frame", "FrameCallback", "StreamConfig", "StreamState"})
    m.attr(name) = types.attr(name);

  py::dict lazy;
  for (const auto& e : kLazyExports) lazy[e.name] = py::make_tuple(e.module, e.name, e.hint);
  m.attr("_LAZY_EXPORTS") = lazy;

  // The namespace is read at each call, so the hooks see what the application changed.
  py::dict ns = m.attr("__dict__");
  // Python calls this hook only when the normal lookup in the module fails, so the names set above
  // never reach it.
  m.def(
      "__getattr__",
      [ns](const std::string& name) -> py::object {
        py::dict table = ns["_LAZY_EXPORTS"];
        py::str key(name);
        // Unknown names must end in AttributeError, since `hasattr` and `getattr` with a default
        // rely on it.
        if (!table.contains(key))
          throw py::attribute_error("module " + py::repr(ns["__name__"]).cast<std::string>() + " has no attribute " +
                                    py::repr(key).cast<std::string>());
        py::tuple entry = table[key];
        py::object module_name = entry[0], attr_name = entry[1], hint = entry[2];
        py::object module;
        try {
          module = ns["import_module"](module_name, ns["__name__"]);
        } catch (py::error_already_set& e) {
          // Only import failures, ModuleNotFoundError included, get the hint; other errors raised
          // while the module loads pass through unchanged.
          if (!e.matches(PyExc_ImportError)) throw;
          // For `show_frame` the text is "show_frame is unavailable. Install the 'video' extra for
          // display support."
          py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
              name + " is unavailable. " + py::str(hint).cast<std::string>());
          // As `raise ... from e`: the cause is the import failure, the context suppressed.
          PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
          // `error_already_set` picks up the pending Python error when it is constructed, so the
          // error must be set before the throw.
          PyErr_SetObject(PyExc_ImportError, error.ptr());
          throw py::error_already_set();
        }
        py::object value = module.attr(attr_name);
        // Stored in the namespace, so later reads of this name bypass the hook. A failed import
        // stores nothing, and the next read tries again.
        ns[key] = value;
        return value;
      },
      py::arg("name"));
  // Lists the lazy names from the table without importing their modules.
  m.def("__dir__", [ns]() {
    py::list names;
    for (auto item : ns) names.append(item.first);
    for (auto item : py::dict(ns["_LAZY_EXPORTS"])) names.append(item.first);
    names.attr("sort")();
    return names;
  });

  py::list all;
  for (const char* name : kAll) all.append(name);
  m.attr("__all__") = all;
}
