/*
 * Converts request ids between text and 16 raw bytes. parse_uuid picks the form from the length
 * alone, strips braces or prefix, and leaves the digits to from_hyphenated, which also gets the
 * number of characters stripped in front so that error positions count from 1 in the caller's full
 * text. Uuid::to_string writes one fixed form, so a parsed id may come back spelled differently.
 */
#include "methods/uuid.hpp"

#include <fmt/format.h>

namespace quarn {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 4> kHyphens{8, 13, 18, 23};

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Quotes one character of the input for an error text; a byte that is not
// printable ASCII is shown by its value so the text stays valid UTF-8.
std::string show(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return fmt::format("`{}`", c);
    return fmt::format("byte 0x{:02x}", byte);
}

// `digits` holds exactly 32 hex digits once the separators are gone;
// `offset` is where `digits` starts in the caller's text, for positions.
std::expected<Uuid, std::string> from_hyphenated(std::string_view text, std::size_t offset) {
    Uuid uuid;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the 36-character form has separators; in the 32-character form each position must
        // be a digit, so a hyphen there fails as an invalid character.
        const bool hyphen_place = text.size() == 36 && (i == kHyphens[0] || i == kHyphens[1] ||
                                                        i == kHyphens[2] || i == kHyphens[3]);
        if (hyphen_place) {
            if (text[i] != '-') {
                return std::unexpected(
                    fmt::format("invalid group separator: expected `-`, found {} at {}",
                                show(text[i]), offset + i + 1));
            }
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) {
            return std::unexpected(
                fmt::format("invalid character: expected a hexadecimal digit, found {} at {}",
                            show(text[i]), offset + i + 1));
        }
        // The even nibble assigns the high half and the odd one fills the low half: for "a7" the
        // byte becomes 0xa0, then 0xa7. Both accepted lengths leave 32 digits, so nibble / 2 stays
        // below 16.
        auto& byte = uuid.bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return uuid;
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and
        // 23 as in kHyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32:
        case 36:
            return from_hyphenated(text, 0);
        case 38:
            if (text.front() != '{') {
                return std::unexpected(fmt::format(
                    "invalid character: expected `{{`, found {} at 1", show(text.front())));
            }
            if (text.back() != '}') {
                return std::unexpected(fmt::format(
                    "invalid character: expected `}}`, found {} at 38", show(text.back())));
            }
            return from_hyphenated(text.substr(1, 36), 1);
        case 45:
            // The prefix is matched in lower case only. It has 9 characters, so a bad first digit
            // is reported at 10.
            if (!text.starts_with(kUrnPrefix)) {
                return std::unexpected(std::string("invalid prefix: expected `urn:uuid:`"));
            }
            return from_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
        default:
            return std::unexpected(fmt::format(
                "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
    }
}

}  // namespace quarn
