#pragma once
// The components the service starts after its start-up line and stops after
// its shutdown line.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "config.hpp"
#include "runtime.hpp"

namespace quarn {

/// What the running components need kept until exit.
struct Components {};

/// A start-up failure that has already been logged.
struct StartupFailure {};

asio::awaitable<std::expected<Components, StartupFailure>> start_components(const Config& config,
                                                                            Runtime& runtime);

/// Returns once the components have stopped or their bounded waits ran out.
asio::awaitable<void> shutdown_components(Components& components);

}  // namespace quarn
