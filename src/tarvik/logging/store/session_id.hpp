// Session ids: random version-4 UUIDs in their 36-character text form.
#pragma once

#include <string>

namespace tarvik::logging {

// 32 lower-case hexadecimal digits in groups of 8-4-4-4-12, from the system's random source.
std::string new_session_id();

}  // namespace tarvik::logging
