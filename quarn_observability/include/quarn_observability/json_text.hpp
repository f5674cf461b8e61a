#pragma once
// JSON string output that stays valid whatever bytes it is given.

#include <string>
#include <string_view>

namespace quarn::obs {

/// Appends `text` as a quoted JSON string. Quotes, backslashes and control
/// characters are escaped; bytes that are not well-formed UTF-8 become U+FFFD,
/// so the output is valid JSON even for hostile input.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quarn::obs
