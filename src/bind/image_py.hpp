// Image arrays (numpy, uint8, rows x columns [x channels]) as OpenCV matrices, for the frame
// stages of the video modules. Call with the GIL held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include "tarvik/core/errors.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// The image itself when it is C-contiguous, a contiguous copy otherwise.
inline py::array contiguous_image(py::handle image) {
  return py::module_::import("numpy").attr("ascontiguousarray")(image);
}

// A matrix over the array's own memory (no copy): uint8 samples, 2 axes or 3 with 1 to 4
// channels, C-contiguous. Written only where `writable` was asked for. The array must outlive
// the matrix.
inline cv::Mat mat_view(py::array& a, bool writable) {
  if (!py::isinstance<py::array_t<std::uint8_t>>(a)) throw TypeError("image must be an array of uint8 samples");
  if (!(a.flags() & py::array::c_style)) throw ValueError("image must be C-contiguous");
  int channels = a.ndim() == 2 ? 1 : (a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 0);
  if (channels < 1 || channels > 4) throw ValueError("image must have 2 axes, or 3 with 1 to 4 channels");
  void* data = writable ? a.mutable_data() : const_cast<void*>(a.data());
  return cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), CV_8UC(channels), data);
}

// A matrix with storage of its own holding the image's pixels: safe to hand to another thread.
inline cv::Mat owned_copy(py::handle image) {
  py::array a = contiguous_image(image);
  return mat_view(a, false).clone();
}

// A three-channel uint8 image (B, G, R) as a matrix over the array's memory, for encoders.
inline cv::Mat bgr_view(py::array& a) {
  cv::Mat m = mat_view(a, false);
  if (m.channels() != 3) throw ValueError("image must have 3 channels (B, G, R)");
  return m;
}

}  // namespace tarvik::bind
