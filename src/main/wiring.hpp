#pragma once
// The components the service starts after its start-up line and stops after
// its shutdown line.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "main/config.hpp"
#include "ops/metrics_server.hpp"
#include "registry/registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quarn {

inline constexpr std::chrono::seconds kDrainDeadline{30};
inline constexpr std::chrono::milliseconds kDrainPoll{100};
inline constexpr std::chrono::seconds kPublisherWait{30};
inline constexpr std::size_t kPoolMaxSize = 4;
inline constexpr std::uint16_t kHeartbeatSeconds = 30;

/// What the running components need kept until exit.
struct Components {
    std::shared_ptr<JobRegistry> registry;
    Task publisher;
    Task consumer;
    std::optional<Task> cleanup;           // absent when the interval is zero
    std::optional<MetricsServer> metrics;  // absent unless METRICS_LISTEN is set
};

/// A start-up failure that has already been logged.
struct StartupFailure {};

/// Must run on a strand.
asio::awaitable<std::expected<Components, StartupFailure>> start_components(const Config& config,
                                                                            Runtime& runtime);

/// Returns once the components have stopped or their bounded waits ran out.
/// Must run on a strand.
asio::awaitable<void> shutdown_components(Components& components);

}  // namespace quarn
