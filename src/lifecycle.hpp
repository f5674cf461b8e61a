#pragma once
// The service's main task: configuration, the start-up line, the components,
// the wait for a stop signal and the orderly shutdown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "runtime.hpp"

namespace quarn {

/// Returns the process exit status.
asio::awaitable<int> run_service(Runtime& runtime);

/// Returns once SIGTERM or SIGINT arrives. `signals` must outlive shutdown so
/// that a second signal is absorbed instead of killing the process.
asio::awaitable<void> wait_for_stop_signal(asio::signal_set& signals);

}  // namespace quarn
