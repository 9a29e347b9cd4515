// Files of the detection crop saver: names that stay inside the save folder, and image files
// written whole or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tarvik::video::crops
