/*
 * Turns a comma-separated directive text into numeric thresholds and answers whether a level
 * passes for a target. Parsing sorts the prefixes by length, so the lookup can stop at its first
 * match, and precomputes the lowest threshold as the gate.
 */
#include "filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quarn::obs {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The index is the threshold that enabled compares with Level values, so the names must stay in
// Level's order, with "off" at kOff. Case is ignored in the input, but "warning" fails because the
// lengths must match too.
std::optional<std::uint8_t> parse_threshold(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                               "warn",  "error", "off"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (std::ranges::equal(text, kNames[i], [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

Filter Filter::info() {
    return Filter{};
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    std::optional<std::uint8_t> bare;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view directive = trim(text.substr(0, comma));
        if (!directive.empty()) {
            any = true;
            const std::size_t eq = directive.find('=');
            if (eq == std::string_view::npos) {
                // A later bare level replaces an earlier one.
                bare = parse_threshold(directive);
                if (!bare) return std::nullopt;
            } else {
                const std::string_view prefix = trim(directive.substr(0, eq));
                const auto threshold = parse_threshold(trim(directive.substr(eq + 1)));
                if (prefix.empty() || !threshold) return std::nullopt;
                filter.directives_.push_back({std::string(prefix), *threshold});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Text that is empty or holds nothing but commas and blanks is rejected, not read as "off".
    if (!any) return std::nullopt;
    // Without a bare level, targets no directive names get nothing (as with
    // an explicit "off"), so that "quarn_pellofin=debug" shows only the service.
    filter.default_threshold_ = bare.value_or(kOff);
    // For equal prefixes the stable sort keeps the text order, so the first one written wins.
    std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                             [](const Directive& d) { return d.prefix.size(); });
    // For "warn,quarn_pellofin=debug" the default is 3 and the directive 1, so the gate is 1.
    filter.gate_ = filter.default_threshold_;
    for (const auto& d : filter.directives_) filter.gate_ = std::min(filter.gate_, d.threshold);
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const auto value = static_cast<std::uint8_t>(level);
    for (const auto& d : directives_) {
        // The first match is final, even if a shorter prefix would let the level through.
        if (target.starts_with(d.prefix)) return value >= d.threshold;
    }
    return value >= default_threshold_;
}

}  // namespace quarn::obs
