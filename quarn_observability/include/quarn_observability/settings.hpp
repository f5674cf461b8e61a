#pragma once
// Reading settings from the process environment, shared by the logging
// library and the service's own configuration.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::obs {

/// Looks up one environment variable; nullopt when it is absent.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The real process environment.
EnvLookup process_env();

/// Length of the well-formed UTF-8 sequence that starts `text`, or 0 when
/// it does not start with one (or is empty).
std::size_t utf8_sequence_length(std::string_view text) noexcept;

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// Number of code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text) noexcept;

/// The number rule for settings: an optional single leading '+', then one or
/// more ASCII digits and nothing else, with the value inside T's range.
template <std::unsigned_integral T>
constexpr std::optional<T> parse_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

/// A variable that is present and valid UTF-8, else nullopt.
std::optional<std::string> utf8_env(const EnvLookup& env, std::string_view name);

}  // namespace quarn::obs
