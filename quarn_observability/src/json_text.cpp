/*
 * Appends text to a buffer as a quoted JSON string, escaping ASCII byte by byte and copying valid
 * UTF-8 sequences unchanged. A byte that does not start a valid sequence is replaced on its own,
 * so badly encoded input still gives a well-formed string.
 */
#include "quarn_observability/json_text.hpp"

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
            // Just one byte is skipped, so decoding picks up again at the next one: a sequence E2
            // 82 cut off by the end of the text gives two replacements.
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

}  // namespace quarn::obs
