// The detection operations of the video runtime library, on OpenCV.
#pragma once

#include "tarvik/video/detection/detect_runtime.hpp"

namespace tarvik::video {

DetectionOps& detect_ops();

}  // namespace tarvik::video
