#pragma once
// The service's main task: configuration, the start-up line, the components,
// the wait for a stop signal and the orderly shutdown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "runtime/runtime.hpp"

namespace quarn {

/// Returns the process exit status.
asio::awaitable<int> run_service(Runtime& runtime);

/// Catches SIGTERM and SIGINT from the start of `main` until `StopSignals`
/// takes them over, so that a stop signal that comes before it exists still
/// ends in an orderly shutdown instead of killing the process.
void hold_stop_signals();

/// The stop signals, SIGTERM and SIGINT, and SIGHUP, which is only logged. Installed early so that
/// a signal during start-up waits for `wait` instead of killing the process, and kept until exit so
/// that a second signal during shutdown is absorbed. A signal that `hold_stop_signals` caught
/// before counts as arrived.
class StopSignals {
  public:
    explicit StopSignals(const asio::any_io_executor& executor);

    /// Returns once SIGTERM or SIGINT arrives. Without a SIGTERM handler it
    /// never returns; without a SIGINT handler it returns at once.
    asio::awaitable<void> wait();

  private:
    asio::signal_set signals_;
    boost::system::error_code term_error_;
    boost::system::error_code int_error_;
};

}  // namespace quarn
