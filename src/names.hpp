#pragma once
// Fixed names of the service; none of them is configurable.

#include <string_view>

namespace quarn {

inline constexpr std::string_view kServiceName = "quarn-pellofin";
inline constexpr std::string_view kVhost = "pellofin_vhost";
inline constexpr std::string_view kRequestQueue = "dispatch";
inline constexpr std::string_view kEventQueue = "event";

/// Log target of start-up, shutdown and the periodic clean-up.
inline constexpr std::string_view kTarget = "quarn_pellofin";

}  // namespace quarn
