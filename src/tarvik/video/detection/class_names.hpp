// The class-name table that YOLO exports keep in their ONNX metadata ("names"): the text form
// of a mapping from class id to name, "{0: 'person', 1: 'bicycle'}", or of a list of names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::video {

using ClassNames = std::vector<std::pair<long long, std::string>>;

// Reads the table: a mapping whose keys are whole numbers (bare or quoted) and whose values
// are quoted texts ('...' or "..." with the usual backslash escapes), or a list of quoted texts
// (ids 0, 1, ...). Nothing is evaluated. nullopt for any other text, for an escape that would
// give a lone surrogate, or for nesting and sizes beyond a name table's.
std::optional<ClassNames> parse_class_names(std::string_view text);

}  // namespace tarvik::video
