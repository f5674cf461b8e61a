// The one-shot that carries a synchronous method's reply from a connection's
// reader to the waiting task: when the task resumes, cancellation, and what
// becomes of a task still waiting when its io_context goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "async_runtime.hpp"
#include "eventually.hpp"
#include "quarn_sync/awaitable.hpp"
#include "reply_box.hpp"

namespace quarn::amqp::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using sync::use_tuple;
using Resume = ReplyBox::Resume;

// A task parked on `box` that records, once resumed, the method it got.
std::future<amqp_method_number_t> park(test::AsyncRuntime& rt, std::shared_ptr<ReplyBox> box,
                                       std::atomic<bool>& resumed) {
    return asio::co_spawn(
        rt.strand(),
        [](std::shared_ptr<ReplyBox> b,
           std::atomic<bool>& flag) -> asio::awaitable<amqp_method_number_t> {
            auto [ec, value] = co_await b->async_wait(use_tuple);
            flag = true;
            co_return ec || !value ? 0 : *value;
        }(std::move(box), resumed),
        asio::use_future);
}

// Fulfils `box` from a handler on another strand of the same io_context, as
// the reader does, and reports whether the waiter had run by the time
// `fulfil` returned.
bool resumed_before_return(test::AsyncRuntime& rt, ReplyBox& box, Resume how,
                           const std::atomic<bool>& resumed) {
    std::promise<bool> seen;
    asio::post(rt.strand(), [&] {
        box.fulfil(AMQP_CHANNEL_OPEN_OK_METHOD, how);
        seen.set_value(resumed.load());
    });
    return seen.get_future().get();
}

TEST(ReplyBox, ResumesTheWaiterInlineOnlyWhenAskedTo) {
    for (const auto how : {Resume::now, Resume::later}) {
        SCOPED_TRACE(how == Resume::now ? "now" : "later");
        test::AsyncRuntime rt;
        auto box = std::make_shared<ReplyBox>();
        std::atomic<bool> resumed{false};
        auto waiter = park(rt, box, resumed);
        ASSERT_TRUE(test::eventually([&] { return box->parked(); }, 5s));
        EXPECT_EQ(resumed_before_return(rt, *box, how, resumed), how == Resume::now);
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiter.get(), AMQP_CHANNEL_OPEN_OK_METHOD);
    }
}

TEST(ReplyBox, AValueGivenBeforeTheWaitIsKeptAndOnlyTheFirstCounts) {
    test::AsyncRuntime rt;
    auto box = std::make_shared<ReplyBox>();
    box->fulfil(AMQP_CHANNEL_CLOSE_OK_METHOD, Resume::now);
    box->fulfil(AMQP_CHANNEL_OPEN_OK_METHOD, Resume::now);
    std::atomic<bool> resumed{false};
    auto waiter = park(rt, box, resumed);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), AMQP_CHANNEL_CLOSE_OK_METHOD);
}

TEST(ReplyBox, ATimerThatWinsTheRaceAbortsTheWaitAndALateReplyIsDropped) {
    test::AsyncRuntime rt;
    auto box = std::make_shared<ReplyBox>();
    const bool timed_out = rt.run([](std::shared_ptr<ReplyBox> b) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto raced = co_await (b->async_wait(use_tuple) || timer.async_wait(use_tuple));
        co_return raced.index() == 1;
    }(box));
    EXPECT_TRUE(timed_out);
    box->fulfil(AMQP_CHANNEL_OPEN_OK_METHOD, Resume::now);  // nobody left to resume
}

// A task waiting for a reply holds its connection, and the connection holds
// the box that holds the task. Destroying the io_context must end the task
// (and free what it holds) all the same.
TEST(ReplyBox, AWaiterLeftAtShutdownIsDestroyedWithItsContext) {
    struct Witness {
        std::atomic<int>* gone;
        ~Witness() { ++*gone; }
    };
    std::atomic<int> gone{0};
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](std::atomic<int>& count) -> asio::awaitable<void> {
                const Witness witness{&count};
                auto box = std::make_shared<ReplyBox>();  // only this frame holds it
                co_await box->async_wait(use_tuple);
            }(gone),
            asio::detached);
        io.run_for(50ms);
        EXPECT_EQ(gone, 0);
    }
    EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace quarn::amqp::detail
