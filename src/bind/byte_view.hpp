// The memory of a bytes-like object (bytes, bytearray, memoryview, array of bytes), held for
// the view's life: a held export also keeps a bytearray from being resized meanwhile, so the
// span stays valid while the GIL is released.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

namespace tarvik::bind {

class ByteView {
 public:
  explicit ByteView(pybind11::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw pybind11::error_already_set();
  }
  ~ByteView() { PyBuffer_Release(&view_); }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace tarvik::bind
