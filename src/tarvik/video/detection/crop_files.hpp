// Files of the detection crop saver: names that stay inside the save folder, and image files
// written whole or not at all.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/video/detection/detect_runtime.hpp"

namespace tarvik::video::crops {

// A label as a piece of a file name: '/', '\' and NUL become '_', each ".." becomes "__", so a
// label can neither name a folder nor climb out of one.
std::string safe_label(std::string_view label);

// save_dir and a formatted file name joined with one '/' (none added after a trailing '/').
// tarvik::ValueError when the name is absolute, holds a NUL, or climbs above save_dir with "..".
std::string crop_path(const std::string& save_dir, const std::string& name);

// Writes `bytes` (an encoded image) through a new temporary file in the same folder, renamed
// over `path` (a link there is replaced, not followed). Returns false when it could not be
// written; nothing is left behind then. tarvik::ValueError when the folder of `path`, links
// resolved, is not `save_dir` or below it.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& save_dir);

// A box's corners clamped to a picture of cols x rows; nothing for a box with no pixel inside it.
struct Region {
  long long x1, y1, x2, y2;
};
std::optional<Region> clamp_region(Region box, long long cols, long long rows);
// The part of `image` that `region` (clamped to it) covers.
StridedImage sub_image(const StridedImage& image, const Region& region);

// What a crop saver has written: the files in order and, with one crop per class, the labels
// done. Thread-safe.
class SavedCrops {
 public:
  explicit SavedCrops(bool one_per_class) : one_per_class_(one_per_class) {}
  bool one_per_class() const noexcept { return one_per_class_; }
  // No crop of `label` is due any more (one per class, and it has one).
  bool done(const std::string& label) const;
  void add(const std::string& path, const std::string& label);
  std::vector<std::string> files() const;
  std::vector<std::string> labels() const;
  void reset();

 private:
  const bool one_per_class_;
  mutable std::mutex mutex_;
  std::set<std::string> labels_;
  std::vector<std::string> files_;
};

}  // namespace tarvik::video::crops
