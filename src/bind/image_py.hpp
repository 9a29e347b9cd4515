// Image arrays (numpy, uint8, rows x columns [x channels]) as the video runtime's images
// (tarvik/video/runtime.hpp), for the frame operations and stages of the video modules. Call
// with the GIL held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::bind {

namespace py = pybind11;

// The image itself when it is C-contiguous, a contiguous copy otherwise.
inline py::array contiguous_image(py::handle image) {
  return py::module_::import("numpy").attr("ascontiguousarray")(image);
}

// A view of the array's own memory (no copy): uint8 samples, 2 axes or 3 with 1 to 4
// channels, C-contiguous. Written only where `writable` was asked for. The array must outlive
// the view.
inline video::ImageView image_view(py::array& a, bool writable) {
  if (!py::isinstance<py::array_t<std::uint8_t>>(a)) throw TypeError("image must be an array of uint8 samples");
  if (!(a.flags() & py::array::c_style)) throw ValueError("image must be C-contiguous");
  int channels = a.ndim() == 2 ? 1 : (a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 0);
  if (channels < 1 || channels > 4) throw ValueError("image must have 2 axes, or 3 with 1 to 4 channels");
  void* data = writable ? a.mutable_data() : const_cast<void*>(a.data());
  return {static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), channels, static_cast<std::uint8_t*>(data)};
}

// An image with storage of its own holding the array's pixels: safe to hand to another thread.
inline video::Image owned_image(py::handle image) {
  py::array a = contiguous_image(image);
  return video::Image::copy_of(image_view(a, false));
}

// A three-channel uint8 image (B, G, R) as a view of the array's memory, for encoders.
inline video::ImageView bgr_view(py::array& a) {
  video::ImageView v = image_view(a, false);
  if (v.channels != 3) throw ValueError("image must have 3 channels (B, G, R)");
  return v;
}

}  // namespace tarvik::bind
