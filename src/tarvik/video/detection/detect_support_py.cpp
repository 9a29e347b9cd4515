/*
 * Gives the detector bindings their shared steps around a model run. A Python array becomes a
 * checked pointer view for the video runtime, tensors for ONNX Runtime are allocated or converted
 * through numpy, and results go back as Python records. These functions touch Python objects, so
 * they are called with the GIL held. FrameImage keeps the array alive so that the pixel reading
 * itself can go on without it.
 */
#include "tarvik/video/detection/detect_support_py.hpp"

#include <climits>

#include "bind/interruptible.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/video/runtime_py.hpp"

namespace tarvik::video::detect_py {

FrameImage frame_image(py::handle image) {
  if (!py::isinstance<py::array>(image)) throw TypeError("image must be an array of uint8 samples");
  py::array a = py::reinterpret_borrow<py::array>(image);
  if (a.dtype().kind() != 'u' || a.itemsize() != 1) throw TypeError("image must be an array of uint8 samples");
  const py::ssize_t channels = a.ndim() == 2 ? 1 : (a.ndim() == 3 ? a.shape(2) : 0);
  if (channels < 1 || channels > 4) throw ValueError("image must have 2 axes, or 3 with 1 to 4 channels");
  const py::ssize_t h = a.shape(0), w = a.shape(1);
  if (h > INT_MAX || w > INT_MAX) throw ValueError("image is too large");
  // Rows may have gaps between them, but pixels may not. A 100-column BGR crop of a 640-column
  // frame has strides (1920, 3, 1) and passes, as 1920 >= 300. Flipped rows (negative stride) or
  // reversed channels (last stride -1) fail and are copied below.
  bool packed_pixels = (a.ndim() == 2 || a.strides(2) == 1) && a.strides(1) == channels &&
                       a.strides(0) >= channels * w && a.strides(0) > 0;
  if (!packed_pixels) a = py::module_::import("numpy").attr("ascontiguousarray")(a);
  const py::ssize_t stride = a.strides(0) > 0 ? a.strides(0) : channels * w;
  StridedImage view{static_cast<int>(h), static_cast<int>(w), static_cast<int>(channels),
                    static_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(stride)};
  return FrameImage{a, view};
}

FrameImage bgr_image(py::handle image) {
  // A non-array falls through to frame_image, which raises the TypeError.
  if (py::isinstance<py::array>(image) && (py::reinterpret_borrow<py::array>(image).ndim() != 3 ||
                                            py::reinterpret_borrow<py::array>(image).shape(2) != 3))
    throw ValueError("image must have rows x columns x 3 samples (B, G, R)");
  return frame_image(image);
}

DetectionOps& detection_ops() { return tarvik::video::bind::runtime().detection(); }

py::module_ onnxruntime() {
  try {
    return py::module_::import("onnxruntime");
  } catch (py::error_already_set& e) {
    // ModuleNotFoundError matches too, being a subclass; other errors raised during the import
    // pass through unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        "onnxruntime not installed. Install with: pip install onnxruntime");
    // PyException_SetCause takes over a reference, hence the inc_ref. The new error must be set
    // before the throw, because error_already_set picks up Python's current error.
    PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
  }
}

py::object cpu_session(const py::object& path) {
  py::list providers;
  providers.append("CPUExecutionProvider");
  return onnxruntime().attr("InferenceSession")(path, py::arg("providers") = providers);
}

py::array_t<float> input_tensor(int width, int height) {
  // Checked before the shape is built, so a bad size never reaches numpy.
  if (width <= 0 || height <= 0) throw ValueError("input size must be positive");
  return py::array_t<float>({py::ssize_t{1}, py::ssize_t{3}, py::ssize_t{height}, py::ssize_t{width}});
}

py::array_t<float> float32_array(py::handle values) {
  py::module_ np = py::module_::import("numpy");
  return np.attr("ascontiguousarray")(values, py::arg("dtype") = np.attr("float32"));
}

py::object trunc_int(double v) {
  // The Python int has no fixed width, so a huge coordinate cannot overflow as a C++ cast could.
  // 2.9 gives 2 and -2.9 gives -2.
  PyObject* r = PyLong_FromDouble(v);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object make_detection(const py::object& label, double confidence, int class_id, const py::object& x,
                          const py::object& y, const py::object& width, const py::object& height,
                          const py::object& metadata) {
  py::module_ types = py::module_::import("tarvik.video.types");
  py::object box = types.attr("BoundingBox")(py::arg("x") = x, py::arg("y") = y, py::arg("width") = width,
                                             py::arg("height") = height);
  // A default-constructed object is a null handle and tests false; the argument is then left out
  // and the record's own default applies.
  if (metadata)
    return types.attr("Detection")(py::arg("label") = label, py::arg("confidence") = confidence,
                                   py::arg("class_id") = class_id, py::arg("bbox") = box,
                                   py::arg("metadata") = metadata);
  return types.attr("Detection")(py::arg("label") = label, py::arg("confidence") = confidence,
                                 py::arg("class_id") = class_id, py::arg("bbox") = box);
}

LoadLock::LoadLock(std::timed_mutex& mutex) : mutex_(mutex) {
  // A free lock is taken at once. If the wait below throws, the constructor has not finished, so
  // the destructor does not run and cannot unlock a mutex that was never acquired.
  if (mutex_.try_lock()) return;
  tarvik::bind::wait_interruptibly(std::nullopt, [&](WaitClock::time_point end) { return mutex_.try_lock_until(end); });
}

}  // namespace tarvik::video::detect_py
