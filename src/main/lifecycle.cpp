#include "main/lifecycle.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "main/config.hpp"
#include "main/names.hpp"
#include "main/wiring.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_sync/awaitable.hpp"

namespace quarn {

namespace {

using sync::use_tuple;

// Set by a stop signal that arrives before `StopSignals` is installed;
// read on a worker thread, so an atomic rather than a sig_atomic_t.
std::atomic<bool> g_early_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set inside a signal handler");

void note_early_stop(int) {
    g_early_stop.store(true);
}

// Without a SIGTERM handler there is no graceful stop: run until killed.
asio::awaitable<void> wait_forever() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    while (true) {
        co_await never.async_wait(use_tuple);
    }
}

// Once shutdown has begun, further stop signals must not kill the process.
// Asio restores the default action when the last registration of a signal
// goes away, as it does while the runtime is torn down; one registration that
// lives until exit keeps Asio's harmless handler installed instead.
void absorb_stop_signals_until_exit() {
    static const auto* absorber = [] {
        auto* idle = new asio::io_context(1);  // never run: it only holds the registration
        auto* set = new asio::signal_set(*idle);
        boost::system::error_code ignored;
        set->add(SIGTERM, ignored);
        set->add(SIGINT, ignored);
        set->add(SIGHUP, ignored);
        return set;
    }();
    (void)absorber;
}

}  // namespace

void hold_stop_signals() {
    struct sigaction caught {};
    caught.sa_handler = note_early_stop;
    sigemptyset(&caught.sa_mask);
    sigaction(SIGTERM, &caught, nullptr);
    sigaction(SIGINT, &caught, nullptr);
    // A hang-up (a closed terminal, a reload by habit) must not end the
    // service with its jobs: nothing here reloads, so it is only noted.
    std::signal(SIGHUP, SIG_IGN);
}

StopSignals::StopSignals(const asio::any_io_executor& executor) : signals_(executor) {
    // Asio's handler replaces the early one in one step: no signal is lost.
    signals_.add(SIGTERM, term_error_);
    if (!term_error_) {
        signals_.add(SIGINT, int_error_);
        // Without the registration SIGHUP stays ignored, only unlogged.
        boost::system::error_code ignored;
        signals_.add(SIGHUP, ignored);
    } else {
        // Nothing watches the stop signals then; they act as by default.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
    }
}

asio::awaitable<void> StopSignals::wait() {
    if (term_error_) {
        QP_ERROR(kServiceLogTarget, "cannot install SIGTERM handler: {}", term_error_.message());
        co_await wait_forever();
    }
    if (!int_error_ && !g_early_stop.load()) {
        // One set watches both, so whichever arrives first wins.
        while (true) {
            auto [ec, signal] = co_await signals_.async_wait(use_tuple);
            if (ec || signal != SIGHUP) break;
            QP_INFO(kServiceLogTarget,
                    "SIGHUP received and ignored: there is nothing to reload, and the log "
                    "files start a new file each day");
        }
    }  // else no interrupt handler, or a signal came during start-up: stop at once
    absorb_stop_signals_until_exit();
}

asio::awaitable<int> run_service(Runtime& runtime) {
    auto config = Config::from_env();
    if (!config) {
        QP_ERROR(kServiceLogTarget, "failed to load config from env: {}",
                 config.error().to_string());
        co_return 1;
    }
    set_global_config(*config);
    StopSignals signals(co_await asio::this_coro::executor);
    QP_INFO(kServiceLogTarget, "starting {}: vhost={}, queues={}/{}, spool={}", kServiceName,
            config->amqp_vhost, config->dispatch_queue, config->event_queue, config->spool_dir);

    auto components = co_await start_components(*config, runtime);
    if (!components) co_return 1;

    co_await signals.wait();

    QP_INFO(kServiceLogTarget, "shutdown signal received: cancelling all jobs");
    co_await shutdown_components(*components);
    QP_INFO(kServiceLogTarget, "shutdown complete");
    co_return 0;
}

}  // namespace quarn
