#pragma once
// What a pool that confirms sends back after the image, on the same
// connection, once the sender has half-closed: one line, then it closes.
//
//   OK <bytes> <sha256-hex>   every byte arrived and was written
//   ERR <reason>              the pool refused the image
//
// Both ends of the exchange live here: the stream reads the line, the
// receiver writes it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quarn {

/// How a target that asks for it confirmed the image; None when it does
/// not ask, or the stream ended before the answer was awaited.
enum class Confirmation : std::uint8_t { None, Confirmed, Refused, Mismatched, Unconfirmed };
inline constexpr std::size_t kConfirmations = 5;
/// "none", "confirmed", "refused", "mismatched", "unconfirmed".
std::string_view confirmation_name(Confirmation c) noexcept;

/// The most an answer may take; anything longer is no answer.
inline constexpr std::size_t kPoolAnswerMax = 1024;

/// The pool took the image: its byte count and digest (lower case).
struct PoolConfirmed {
    std::uint64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const PoolConfirmed&, const PoolConfirmed&) = default;
};

/// The pool refused the image, with its reason as sent.
struct PoolRefused {
    std::string reason;
    friend bool operator==(const PoolRefused&, const PoolRefused&) = default;
};

/// Nothing, or nothing this protocol knows.
struct PoolSilent {
    friend bool operator==(const PoolSilent&, const PoolSilent&) = default;
};

using PoolAnswer = std::variant<PoolConfirmed, PoolRefused, PoolSilent>;

/// Reads everything the pool sent before it closed.
PoolAnswer parse_pool_answer(std::string_view text);

/// "OK <bytes> <sha256>\n".
std::string confirmed_line(std::uint64_t bytes, std::string_view sha256);

/// "ERR <reason>\n": the reason on one line, cut to fit the answer.
std::string refused_line(std::string_view reason);

/// A pool's text as the logs and the events show it: at most `max_chars`
/// characters, its control characters escaped.
std::string pool_text(std::string_view text, std::size_t max_chars = 200);

}  // namespace quarn
