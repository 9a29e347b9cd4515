// libtarvik_video's one exported function: the Runtime that the Python faces reach once they
// have loaded the library (tarvik/video/runtime_py.hpp). Built into the library only.
#include "tarvik/video/runtime/library.hpp"

extern "C" __attribute__((visibility("default"))) tarvik::video::Runtime* tarvik_video_runtime() {
  return &tarvik::video::library();
}
