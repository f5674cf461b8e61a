#pragma once
// Names of the service: its own, and the defaults of the broker names an
// operator may change (AMQP_VHOST, DISPATCH_QUEUE, EVENT_QUEUE).

#include <string_view>

namespace quarn {

inline constexpr std::string_view kServiceName = "quarn-pellofin";
inline constexpr std::string_view kDefaultVhost = "pellofin_vhost";
inline constexpr std::string_view kDefaultDispatchQueue = "dispatch";
inline constexpr std::string_view kDefaultEventQueue = "event";

/// Log target of start-up, shutdown and the periodic clean-up.
inline constexpr std::string_view kServiceLogTarget = "quarn_pellofin";

}  // namespace quarn
