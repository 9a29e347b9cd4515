// What detection needs of the video runtime library (the code that needs OpenCV): model input
// tensors, the suppression of overlapping boxes and image encoding. Plain C++ with no OpenCV
// type; reached as Runtime::detection() (tarvik/video/runtime.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::video {

// An image in memory whose rows may lie apart (a cropped frame): rows x cols pixels of
// `channels` bytes each, packed within a row, each row `stride` bytes after the one before.
struct StridedImage {
  int rows = 0;
  int cols = 0;
  int channels = 0;
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
};

// Where a letterboxed picture sits in its model input.
struct Letterbox {
  int in_w = 0, in_h = 0;         // input size
  int orig_w = 0, orig_h = 0;     // the picture's size
  int new_w = 0, new_h = 0;       // the scaled picture inside the input
  int left = 0, top = 0;          // padding before it
  double gain_x = 1, gain_y = 1;  // new / orig per axis

  // Input pixels back to picture pixels (not clipped).
  double to_orig_x(double x) const { return (x - left) / gain_x; }
  double to_orig_y(double y) const { return (y - top) / gain_y; }
};

// A box by its top-left corner and size, in any unit.
struct Box2d {
  double x = 0, y = 0, width = 0, height = 0;
};

class DetectionOps {
 public:
  // Model input tensors are 1 x 3 x in_h x in_w floats, channels R, G, B, each 8-bit sample
  // divided by 255. The image is 8-bit B, G, R. ValueError for another image or a size <= 0.

  // The whole image resized to the input size (bilinear; aspect ratio not kept).
  virtual void stretch_to_tensor(const StridedImage& bgr, int in_w, int in_h, float* out) = 0;
  // The image scaled to fit the input keeping its aspect ratio (bilinear), centred, the rest
  // grey 114.
  virtual Letterbox letterbox_to_tensor(const StridedImage& bgr, int in_w, int in_h, float* out) = 0;
  // OpenCV's non-maximum suppression: the kept indices, highest score first; a box must score
  // above `score_threshold` (strictly). ValueError for negative thresholds.
  virtual std::vector<int> suppress(const std::vector<Box2d>& boxes, const std::vector<float>& scores,
                                    float score_threshold, float iou_threshold) = 0;
  // The image encoded as a file of the format that `file_name`'s extension names, with
  // OpenCV's default settings; empty when the encoder fails. ValueError when no encoder
  // serves the extension.
  virtual std::vector<std::uint8_t> encode_image(const std::string& file_name, const StridedImage& image) = 0;

 protected:
  ~DetectionOps() = default;
};

}  // namespace tarvik::video
