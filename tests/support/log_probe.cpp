// A small program that sets up logging like the service does and then meets
// one kind of fatal error, so tests can check what reaches the log and stderr.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string_view>
#include <thread>

#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using quarn::obs::Level;

namespace {

// The panic inside a task ends the task; the awaiting task sees an abnormal end.
asio::awaitable<int> awaited_task_panics() {
    auto ex = co_await asio::this_coro::executor;
    auto failing = [](int code) -> asio::awaitable<void> {
        co_await asio::post(asio::use_awaitable);
        QP_ASSERT_MSG(code == 0, "invariant broken: code {}", code);
    };
    try {
        co_await asio::co_spawn(ex, failing(7), asio::use_awaitable);
        std::puts("task ended normally");
    } catch (...) {
        std::printf("abnormal end: %s\n",
                    quarn::obs::panic_message(std::current_exception()).c_str());
    }
    co_return 0;
}

// A task nobody awaits throws a non-text payload.
asio::awaitable<int> unawaited_task_throws_int() {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        []() -> asio::awaitable<void> {
            co_await asio::post(asio::use_awaitable);
            throw 42;
        },
        quarn::obs::report_fatal_on_exit());
    asio::steady_timer wait(ex, std::chrono::milliseconds(200));
    co_await wait.async_wait(asio::use_awaitable);
    QP_INFO("probe", "runtime still serving");
    co_return 0;
}

// A plain handler's exception escapes into the worker thread's run loop.
asio::awaitable<int> handler_throws_text() {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [] { throw std::string("thrown text"); });
    asio::steady_timer wait(ex, std::chrono::milliseconds(200));
    co_await wait.async_wait(asio::use_awaitable);
    QP_INFO("probe", "runtime still serving");
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    auto guard = quarn::obs::init_logging("probe");
    if (mode == "log") {
        QP_INFO("probe", "hello {}", 1);
        QP_DEBUG("probe", "hidden unless the filter says so");
        return 0;
    }
    if (mode == "terminate") {
        std::thread([] { throw std::runtime_error("escaped a thread"); }).join();
        return 0;
    }
    auto runtime = quarn::Runtime::build(2);
    if (!runtime) return 3;
    int status = 2;
    if (mode == "task-panic") status = (*runtime)->block_on(awaited_task_panics);
    if (mode == "task-throw-int") status = (*runtime)->block_on(unawaited_task_throws_int);
    if (mode == "handler-throw") status = (*runtime)->block_on(handler_throws_text);
    runtime->reset();
    return status;
}
