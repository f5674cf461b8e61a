/*
 * Reads and writes the one-line answer of a pool. Parsing strips the line's end, picks the form by
 * its first word and checks the fields strictly: what does not fit exactly becomes PoolSilent, not
 * an error. The writers build the same two forms, and pool_text() prepares foreign text for
 * display.
 */
#include "transfer/confirmation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "quarn_observability/json_text.hpp"

namespace quarn {

namespace {

constexpr std::string_view kOk = "OK";
constexpr std::string_view kErr = "ERR";

// One line: a line feed (after an optional carriage return) may end it, and
// nothing may follow.
bool one_line(std::string_view& text) {
    // Trims the caller's view as well, so the parser goes on without the line's end. A carriage
    // return with no line feed after it stays and fails the check below.
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return text.find_first_of("\r\n") == std::string_view::npos;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

PoolAnswer parse_ok(std::string_view rest) {
    // rest: "<bytes> <sha256>"
    const auto space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return PoolSilent{};
    const std::string_view count = rest.substr(0, space);
    const std::string_view digest = rest.substr(space + 1);
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), bytes);
    // The number must fill its field: "12x" stops early and a count past 64 bits sets `ec`, and
    // both are turned down.
    if (ec != std::errc{} || end != count.data() + count.size()) return PoolSilent{};
    // A further field fails here too, since its space counts towards the 64 characters and is no
    // hex digit.
    if (digest.size() != 64 || !std::ranges::all_of(digest, is_hex)) return PoolSilent{};
    std::string lower(digest);
    std::ranges::transform(lower, lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    return PoolConfirmed{bytes, std::move(lower)};
}

// The length of at most `max_chars` UTF-8 characters at the start of `text`.
std::size_t prefix_of_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Stops at the first byte of the character after the last one allowed. With a limit of 2,
        // "aéb" gives 3: 'a' is at 0, 'é' takes bytes 1 and 2, and 'b' at 3 is one too many.
        if (starts_char && chars++ == max_chars) return i;
    }
    return text.size();
}

}  // namespace

std::string_view confirmation_name(Confirmation c) noexcept {
    switch (c) {
        case Confirmation::None:
            return "none";
        case Confirmation::Confirmed:
            return "confirmed";
        case Confirmation::Refused:
            return "refused";
        case Confirmation::Mismatched:
            return "mismatched";
        case Confirmation::Unconfirmed:
            return "unconfirmed";
    }
    return "none";
}

PoolAnswer parse_pool_answer(std::string_view text) {
    if (!one_line(text)) return PoolSilent{};
    // The space must follow at once, so a word such as "OKAY" is not taken for a confirmation.
    if (text.starts_with(kOk) && text.substr(kOk.size()).starts_with(' ')) {
        return parse_ok(text.substr(kOk.size() + 1));
    }
    if (text == kErr) return PoolRefused{};
    if (text.starts_with(kErr) && text.substr(kErr.size()).starts_with(' ')) {
        return PoolRefused{std::string(text.substr(kErr.size() + 1))};
    }
    return PoolSilent{};
}

std::string confirmed_line(std::uint64_t bytes, std::string_view sha256) {
    return fmt::format("{} {} {}\n", kOk, bytes, sha256);
}

std::string refused_line(std::string_view reason) {
    std::string line(kErr);
    line += ' ';
    // Room for the prefix and the line feed, cut at a character's start.
    const std::size_t room = kPoolAnswerMax - line.size() - 1;
    // `line` holds "ERR " by now, which leaves 1024 - 4 - 1 = 1019 bytes for the reason. When all
    // of it fits, `cut` equals its size and the loop below does not run.
    std::size_t cut = std::min(reason.size(), room);
    while (cut > 0 && cut < reason.size() &&
           (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    // One byte replaces one byte, so the length worked out above still holds.
    for (const char c : reason.substr(0, cut)) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

std::string pool_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    // Cut before escaping: the limit counts characters of the original, and the escaped text may
    // come out longer.
    obs::append_escaped_text(out, text.substr(0, prefix_of_chars(text, max_chars)));
    return out;
}

}  // namespace quarn
