/*
 * Expands the class table twice, first into one constexpr array of name and value pairs per class,
 * then into the list of those arrays, which callers get as a view of static storage.
 */
#include "tarvik/orvo/commands/cmd_params.hpp"

namespace tarvik::orvo {

namespace {
#define TARVIK_CMD_PARAM_ROW(name, value) {#name, (value)},
#define TARVIK_CMD_PARAM_TABLE(Name, MEMBERS) constexpr NamedConstant k##Name[] = {MEMBERS(TARVIK_CMD_PARAM_ROW)};
TARVIK_CMD_PARAM_CLASSES(TARVIK_CMD_PARAM_TABLE)
#undef TARVIK_CMD_PARAM_TABLE
#undef TARVIK_CMD_PARAM_ROW

#define TARVIK_CMD_PARAM_ENTRY(Name, MEMBERS) {#Name, k##Name},
constexpr ConstantClass kClasses[] = {TARVIK_CMD_PARAM_CLASSES(TARVIK_CMD_PARAM_ENTRY)};
#undef TARVIK_CMD_PARAM_ENTRY
}  // namespace

std::span<const ConstantClass> cmd_param_classes() { return kClasses; }

}  // namespace tarvik::orvo
