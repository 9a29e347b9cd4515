// Reading JSON files exactly as the host does when it opens a file as UTF-8 text and loads
// it with its standard JSON reader: strict UTF-8, universal newlines, a byte-order mark
// refused, NaN, Infinity and -Infinity accepted, integers of any size kept exactly (as
// Value::integer_text), reals beyond the double range as infinities, a repeated key keeping
// its first place and its last value. Errors are ValueErrors with the host's texts
// ("Expecting value: line 1 column 1 (char 0)").
#pragma once

#include <functional>
#include <string_view>

#include "tarvik/core/value.hpp"

namespace tarvik::json {

// Nesting deeper than this is refused (the host stops at its recursion limit).
inline constexpr int kMaxReadDepth = 1000;

// Called now and then while a document is read (every few thousand values): it may throw to end
// the reading (Ctrl-C inside one huge document).
using Poll = std::function<void()>;

// One JSON document from the raw bytes of a file.
Value parse_file(std::string_view bytes, const Poll& poll = {});

}  // namespace tarvik::json
