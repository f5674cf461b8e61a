#pragma once
// Level filter directives: a bare level ("info"), or a target prefix with a
// level ("quarn_pellofin::job=debug"), separated by commas. The longest
// matching prefix decides; the bare level covers every other target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_observability/log.hpp"

namespace quarn::obs {

class Filter {
  public:
    /// Thresholds run Trace..Error, and kOff lets nothing through.
    static constexpr std::uint8_t kOff = static_cast<std::uint8_t>(Level::Error) + 1;

    /// Nullopt when any directive does not parse (the caller then uses "info").
    static std::optional<Filter> parse(std::string_view text);
    static Filter info();

    bool enabled(Level level, std::string_view target) const noexcept;

    /// The least severe threshold of all directives (kOff if none passes anything).
    std::uint8_t gate() const noexcept { return gate_; }

  private:
    struct Directive {
        std::string prefix;
        std::uint8_t threshold;
    };
    std::uint8_t default_threshold_ = static_cast<std::uint8_t>(Level::Info);
    std::vector<Directive> directives_;  // longest prefix first
    std::uint8_t gate_ = static_cast<std::uint8_t>(Level::Info);
};

}  // namespace quarn::obs
