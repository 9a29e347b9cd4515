// What the detectors' bindings share: frame images for the video runtime, ONNX Runtime through
// its Python package (loaded on first use), input tensors, the model-load lock and the
// Detection records they return.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>

#include "tarvik/video/detection/detect_runtime.hpp"

namespace tarvik::video::detect_py {

namespace py = pybind11;

// A frame image over the array's own memory; `keep` holds the array while the image is read
// without the GIL. A view whose pixels are packed within rows (a cropped frame) is used as it
// is, any other layout is copied first.
struct FrameImage {
  py::object keep;
  StridedImage image;
};
// Any uint8 image: rows x columns, or rows x columns x 1 to 4 channels.
FrameImage frame_image(py::handle image);
// A frame image of rows x columns x 3 (B, G, R).
FrameImage bgr_image(py::handle image);

// The detection operations of the video runtime library, loading it on first use (ImportError
// when it cannot be loaded). Call with the GIL held; use the result without it.
DetectionOps& detection_ops();

// The onnxruntime package. When it cannot be imported: ImportError "onnxruntime not installed.
// Install with: pip install onnxruntime", caused by the import failure.
py::module_ onnxruntime();

// A new InferenceSession on `path` with the CPU execution provider only.
py::object cpu_session(const py::object& path);

// A new float32 array of 1 x 3 x h x w.
py::array_t<float> input_tensor(int width, int height);

// A float array as a C-contiguous float32 array (float32 itself when it is one already).
py::array_t<float> float32_array(py::handle values);

// A double truncated toward zero as a Python int: ValueError for NaN, OverflowError for an
// infinity, as int() raises.
py::object trunc_int(double v);

// Detection(label=..., confidence=..., class_id=..., bbox=BoundingBox(x=..., y=..., width=...,
// height=...)[, metadata=...]).
py::object make_detection(const py::object& label, double confidence, int class_id, const py::object& x,
                          const py::object& y, const py::object& width, const py::object& height,
                          const py::object& metadata = py::object());

// A detector's model-load lock. Waiting for it releases the GIL and stays interruptible.
class LoadLock {
 public:
  explicit LoadLock(std::timed_mutex& mutex);
  ~LoadLock() { mutex_.unlock(); }
  LoadLock(const LoadLock&) = delete;
  LoadLock& operator=(const LoadLock&) = delete;

 private:
  std::timed_mutex& mutex_;
};

}  // namespace tarvik::video::detect_py
