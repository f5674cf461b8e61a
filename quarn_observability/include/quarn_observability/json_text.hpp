#pragma once
// Text output that stays safe whatever bytes it is given: as a JSON string,
// or as the text logs and the status view show it.

#include <string>
#include <string_view>

namespace quarn::obs {

/// Appends `text` as a quoted JSON string. Quotes, backslashes and control
/// characters are escaped; bytes that are not well-formed UTF-8 become U+FFFD,
/// so the output is valid JSON even for hostile input.
void append_json_string(std::string& out, std::string_view text);

/// Appends `text` with its control characters escaped ("\n", "\r", "\t",
/// "\u{1b}"): text from outside (a method name, a URL, a pool's name) can
/// neither start a line of its own nor reach a terminal as an escape sequence.
void append_escaped_text(std::string& out, std::string_view text);

}  // namespace quarn::obs
