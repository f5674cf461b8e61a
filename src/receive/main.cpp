// qp-receive: the pool's side of a confirmed delivery.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarn_observability/log.hpp"
#include "receive/options.hpp"
#include "receive/receiver.hpp"
#include "receive/sink.hpp"
#include "runtime/cores.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr std::string_view kLogTarget = "qp_receive";

boost::asio::awaitable<int> run(quarn::Runtime& runtime, const quarn::receive::Options& options) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto acceptor = quarn::receive::listen(executor, options);
    if (!acceptor) {
        QP_ERROR(kLogTarget, "{}", acceptor.error());
        co_return 1;
    }
    QP_INFO(kLogTarget, "qp-receive listening on {}:{}, at most {} streams at once, into {}",
            options.host, options.port, options.max,
            options.command.empty() ? options.dir.string() : "command " + options.command.front());
    if (options.allow.empty()) {
        QP_WARN(kLogTarget, "no --allow given: any host that reaches {}:{} may send streams",
                options.host, options.port);
    }
    quarn::sync::CancelToken stop;
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    signals.async_wait([stop](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        QP_INFO(kLogTarget, "signal {} received; stopping", signal);
        stop.cancel();
    });
    co_await quarn::receive::serve(std::move(*acceptor), options, runtime.blocking(), stop);
    signals.cancel();
    QP_INFO(kLogTarget, "qp-receive stopped");
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A sender gone before its answer, or a command that stopped reading,
    // must fail that stream, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto options = quarn::receive::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "qp-receive: %s\n%s", options.error().c_str(),
                     quarn::receive::usage().c_str());
        return 1;
    }
    if (options->help) {
        std::fputs(quarn::receive::usage().c_str(), stdout);
        return 0;
    }
    if (!options->dir.empty()) {
        // What a receiver that was killed left behind is no image.
        if (auto cleared = quarn::receive::clear_parts(options->dir); !cleared) {
            std::fprintf(stderr, "qp-receive: %s\n", cleared.error().c_str());
            return 1;
        }
    }
    // A few workers: they only move bytes out of the sockets, the hashing
    // and the writes run on the blocking pool, and a worker per core would
    // mostly be woken to find nothing to do (measured: 15 workers cost 1.6x
    // the CPU per GiB of 2).
    auto runtime = quarn::Runtime::build(std::min(quarn::usable_cores(), 4u));
    if (!runtime) {
        std::fprintf(stderr, "qp-receive: %s\n", runtime.error().c_str());
        return 1;
    }
    auto log_guard = quarn::obs::init_logging("qp-receive");
    const int status = (*runtime)->block_on([&] { return run(**runtime, *options); });
    log_guard = quarn::obs::LogGuard{};
    return status;
}
