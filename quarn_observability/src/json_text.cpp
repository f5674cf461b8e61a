/*
 * Turns arbitrary bytes into text that stays on one line, appending to a buffer the caller owns.
 * One path builds a quoted JSON string, walking the input by UTF-8 sequence and replacing what
 * does not decode. The other is for plain text and rewrites control characters only. They share no
 * state.
 */
#include "quarn_observability/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "quarn_observability/settings.hpp"

namespace quarn::obs {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

void append_escaped_ascii(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
        return;
    }
    out += c;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            append_escaped_ascii(out, text[i]);
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text.substr(i));
        if (len == 0) {
            // Skipping a single byte keeps the loop moving and lets a valid character right after
            // the bad byte survive.
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

namespace {

bool is_control(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

// Copies each run up to the next control character whole, then escapes that character. Quotes,
// backslashes and bytes from 0x80 up pass through unchanged, so the result is not a JSON string
// body.
void append_escaped_text(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const auto control = std::ranges::find_if(text, is_control);
        out.append(text.begin(), control);
        if (control == text.end()) return;
        switch (*control) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                               static_cast<unsigned char>(*control));
        }
        text.remove_prefix(static_cast<std::size_t>(control - text.begin()) + 1);
    }
}

}  // namespace quarn::obs
