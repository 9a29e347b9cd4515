// The video runtime over the library's code, without loading anything: the object that
// libtarvik_video's entry point hands out (runtime/entry.cpp) and that native tests use.
#pragma once

#include "tarvik/video/runtime.hpp"

namespace tarvik::video {

Runtime& library();

}  // namespace tarvik::video
