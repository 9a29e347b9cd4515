// What the detectors' bindings share: frame images as OpenCV matrices, ONNX Runtime through
// its Python package (loaded on first use), input tensors, the model-load lock and the
// Detection records they return.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <mutex>
#include <optional>

namespace tarvik::video::detect_py {

namespace py = pybind11;

// A frame image (uint8, rows x columns x 3) as a matrix over the same memory; `keep` holds the
// array while the matrix is read without the GIL. A view whose pixels are packed (a cropped
// frame) is used as it is, any other layout is copied first.
struct ImageView {
  py::object keep;
  cv::Mat mat;
};
ImageView bgr_view(py::handle image);
// Any uint8 image: rows x columns, or rows x columns x 1 to 4 channels.
ImageView image_view(py::handle image);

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
