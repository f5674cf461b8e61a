/*
 * Takes the service from its environment settings to an exit code: load the config, start the
 * components, wait for SIGTERM or SIGINT, shut the components down. A failure in either of the
 * first two steps gives 1 before a signal is awaited; a completed shutdown gives 0.
 */
#include "lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "config.hpp"
#include "names.hpp"
#include "quarn_observability/log.hpp"
#include "wiring.hpp"

namespace quarn {

namespace {

// Errors come back as values, so a wait that is cut short does not throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Without a SIGTERM handler there is no graceful stop: run until killed.
asio::awaitable<void> wait_forever() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    // A wait that ends early, with an error, simply begins again.
    while (true) {
        co_await never.async_wait(use_tuple);
    }
}

}  // namespace

// Returning means stop: the caller learns neither which signal came nor whether SIGINT could not
// be installed.
asio::awaitable<void> wait_for_stop_signal(asio::signal_set& signals) {
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) {
        QP_ERROR(kTarget, "cannot install SIGTERM handler: {}", ec.message());
        co_await wait_forever();
    }
    signals.add(SIGINT, ec);
    if (ec)
        co_return;  // no interrupt handler: stop at once
    // One set watches both, so whichever arrives first wins.
    co_await signals.async_wait(use_tuple);
}

asio::awaitable<int> run_service(Runtime& runtime) {
    auto config = Config::from_env();
    if (!config) {
        QP_ERROR(kTarget, "failed to load config from env: {}", config.error().to_string());
        co_return 1;
    }
    set_global_config(*config);
    QP_INFO(kTarget, "starting {}: vhost={}, queues={}/{}, spool={}", kServiceName, kVhost,
            kRequestQueue, kEventQueue, config->spool_dir);

    auto components = co_await start_components(*config, runtime);
    if (!components)
        co_return 1;

    // Made only once the components run, so this function catches no signal during start-up.
    asio::signal_set signals(co_await asio::this_coro::executor);
    co_await wait_for_stop_signal(signals);

    QP_INFO(kTarget, "shutdown signal received: cancelling all jobs");
    co_await shutdown_components(*components);
    QP_INFO(kTarget, "shutdown complete");
    co_return 0;
}

}  // namespace quarn
