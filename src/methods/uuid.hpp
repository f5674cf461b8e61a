#pragma once
// Request ids: UUIDs in any of the four text forms the dispatcher may use,
// always written back in the lower-case hyphenated form.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// 36 lower-case hexadecimal characters in the 8-4-4-4-12 pattern.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

/// Accepts 32 hex digits, the hyphenated 36-character form, that form in
/// braces, or after "urn:uuid:"; digits in either case. The error is the
/// reason, without any prefix.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace quarn
