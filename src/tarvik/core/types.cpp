/*
 * Expands the tables of types.hpp into constant arrays of names and values, hands out views of
 * them, and turns a member number back into its name.
 */
#include "tarvik/core/types.hpp"

#include <array>

namespace tarvik {
namespace {

#define TARVIK_MEMBER_INFO(name, value) EnumMemberInfo{#name, (value)},
#define TARVIK_MEMBER_ARRAY(Name, base, MEMBERS) \
  constexpr EnumMemberInfo k##Name##Members[] = {MEMBERS(TARVIK_MEMBER_INFO)};
// One member array per enumeration; they must come before kEnums, whose rows refer to them by
// their pasted names.
TARVIK_PUBLIC_ENUMS(TARVIK_MEMBER_ARRAY)
#undef TARVIK_MEMBER_ARRAY
#undef TARVIK_MEMBER_INFO

#define TARVIK_ENUM_INFO(Name, base, MEMBERS) EnumInfo{#Name, base, k##Name##Members},
constexpr EnumInfo kEnums[] = {TARVIK_PUBLIC_ENUMS(TARVIK_ENUM_INFO)};
#undef TARVIK_ENUM_INFO

#define TARVIK_NAME(name) std::string_view{#name},
constexpr std::string_view kSysStateNames[] = {TARVIK_SYSSTATES(TARVIK_NAME)};
#undef TARVIK_NAME

// A row added to or removed from a table stops the build until the count here is changed too.
static_assert(std::size(kEnums) == 26);
static_assert(std::size(kSysStateNames) == 15);

}  // namespace

std::span<const EnumInfo> public_enums() { return kEnums; }
std::span<const std::string_view> syscommand_names() { return commands::kCommandNames; }
std::span<const std::string_view> sysstate_names() { return kSysStateNames; }

// Numbers start at 1, so member 1 is at index 0; 0 and numbers past the count give an empty view.
std::string_view name_of(SysCommand c) {
  auto i = static_cast<int>(c);
  return i >= 1 && i <= kSysCommandCount ? commands::kCommandNames[i - 1] : std::string_view{};
}
std::string_view name_of(SysState s) {
  auto i = static_cast<int>(s);
  return i >= 1 && i <= kSysStateCount ? kSysStateNames[i - 1] : std::string_view{};
}

}  // namespace tarvik
