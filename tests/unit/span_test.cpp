// A span follows its task across worker threads and never shows up in
// another task that runs on the same threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "format.hpp"
#include "quarn_observability/span.hpp"

namespace quarn::obs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Observations {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int wrong_span = 0;
    int rounds = 0;

    void record(const SpanData* expected) {
        const std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (current_span() != expected) ++wrong_span;
        ++rounds;
    }
};

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> hop_around(const SpanData* expected, Observations& seen, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        seen.record(expected);
        if (i % 3 == 0) {
            // Awaitable operators run each side as a child task on our executor.
            co_await (sleep_for(50us) || sleep_for(80us));
        } else {
            co_await sleep_for(50us);
        }
        // Keep the thread busy a little so the next resumption tends to land
        // on the other worker.
        std::this_thread::sleep_for(20us);
    }
    seen.record(expected);
}

TEST(Span, FollowsTheTaskAndDoesNotLeak) {
    asio::io_context io(2);
    const Span span = make_span("job", {{"rpc_id", "0f0e"}});
    Observations with_span;
    Observations without_span;

    // Each task on its own strand: awaitable operators are not safe on a
    // multi-threaded io_context without one.
    asio::co_spawn(bind_span(asio::make_strand(io), span), hop_around(span.get(), with_span, 300),
                   asio::detached);
    for (int task = 0; task < 3; ++task) {
        asio::co_spawn(asio::make_strand(io), hop_around(nullptr, without_span, 300),
                       asio::detached);
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();

    EXPECT_EQ(with_span.wrong_span, 0);
    EXPECT_EQ(without_span.wrong_span, 0);
    EXPECT_EQ(with_span.rounds, 301);
    EXPECT_EQ(with_span.threads.size(), 2u) << "the span task never changed threads";
    EXPECT_EQ(current_span(), nullptr);
}

TEST(Span, ChildTasksOnTheSameExecutorInheritIt) {
    asio::io_context io(1);
    const Span span = make_span("request", {{"method", "image-fetch"}, {"rpc_id", "r"}});
    const SpanData* in_child = nullptr;
    asio::co_spawn(
        bind_span(io.get_executor(), span),
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    in_child = current_span();
                    co_return;
                },
                asio::detached);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(in_child, span.get());
    EXPECT_EQ(in_child->fields.front().first, "method");  // fields kept sorted
}

TEST(Span, ScopesNestAndRestore) {
    const Span outer = make_span("request", {});
    const Span inner = make_span("job", {});
    {
        const SpanScope a(outer);
        {
            const SpanScope b(inner);
            EXPECT_EQ(current_span(), inner.get());
        }
        EXPECT_EQ(current_span(), outer.get());
    }
    EXPECT_EQ(current_span(), nullptr);
}

}  // namespace
}  // namespace quarn::obs
