/*
 * Reads environment variables and checks UTF-8. utf8_sequence_length() judges a single sequence
 * and is the base for is_valid_utf8(), which utf8_env() uses to treat a badly encoded value as
 * unset.
 */
#include "quarn_observability/settings.hpp"

#include <cstdlib>

namespace quarn::obs {

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) {
            return std::string(value);
        }
        return std::nullopt;
    };
}

std::size_t utf8_sequence_length(std::string_view s) noexcept {
    if (s.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    // Limits for the second byte, narrowed below for four lead bytes: E0 80 fails because 80 is
    // under A0, while E0 A0 goes on to the check of the third byte.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and values from F5 up cannot start a sequence.
        return 0;
    }
    if (s.size() < len) {
        return 0;
    }
    if (byte(1) < lo || byte(1) > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = utf8_sequence_length(text);
        if (n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        // Continuation bytes are skipped, so C3 A9 counts as one. The text is not validated here.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::optional<std::string> utf8_env(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (value && is_valid_utf8(*value)) {
        return value;
    }
    return std::nullopt;
}

}  // namespace quarn::obs
