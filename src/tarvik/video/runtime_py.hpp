// The video runtime library (libtarvik_video: the code that needs FFmpeg and OpenCV) as the
// Python faces reach it: loaded from the package's directory on first use.
#pragma once

#include "tarvik/video/runtime.hpp"

namespace tarvik::video::bind {

// The runtime, loading its library on the first call. The host's ImportError, naming what the
// dynamic loader reported, when the library or one it needs (FFmpeg, OpenCV) cannot be loaded;
// a later call tries again. Call with the GIL held.
Runtime& runtime();

}  // namespace tarvik::video::bind
