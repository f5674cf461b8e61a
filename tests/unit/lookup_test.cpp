// Host name look-ups on threads of their own: numeric addresses without
// one, names side by side beyond the thread bound, and waiters that leave
// while their look-up still runs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "async_runtime.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/lookup.hpp"

namespace quarn::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Lookup, NumericAddressesNeedNoLookUp) {
    test::AsyncRuntime runtime;
    for (const auto& [host, address] :
         {std::pair{"127.0.0.1", "127.0.0.1"}, std::pair{"::1", "::1"},
          std::pair{"192.0.2.7", "192.0.2.7"}}) {
        SCOPED_TRACE(host);
        const auto found = runtime.run(lookup_host(host, 9000));
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().address().to_string(), address);
        EXPECT_EQ(found->front().port(), 9000);
    }
}

// More look-ups at once than there are threads: every one is answered.
TEST(Lookup, NamesAreAnsweredBeyondTheThreadBound) {
    test::AsyncRuntime runtime;
    std::vector<std::future<LookupResult>> pending;
    for (unsigned i = 0; i < 2 * LookupService::kMaxThreads + 3; ++i) {
        pending.push_back(runtime.start(lookup_host("localhost", 5672)));
    }
    for (auto& p : pending) {
        ASSERT_EQ(p.wait_for(20s), std::future_status::ready);
        const auto found = p.get();
        ASSERT_TRUE(found) << found.error();
        ASSERT_FALSE(found->empty());
        EXPECT_TRUE(found->front().address().is_loopback());
        EXPECT_EQ(found->front().port(), 5672);
    }
    const auto missing = runtime.run(lookup_host("name.invalid", 1));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
}

// A deadline raced against look-ups: whichever wins, each waiter is
// answered once and nothing is left to run on a context that has gone.
TEST(Lookup, AWaiterMayLeaveWhileItsLookUpRuns) {
    for (int round = 0; round < 50; ++round) {
        test::AsyncRuntime runtime;
        const auto raced = runtime.run([]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer deadline(co_await asio::this_coro::executor, 0ms);
            auto won =
                co_await (lookup_host("localhost", 1) || deadline.async_wait(sync::use_tuple));
            co_return won.index() == 0;
        }());
        static_cast<void>(raced);
    }
}

// The threads take look-ups in order, but none of an owner that runs its
// share already: the others' go ahead of it.
TEST(Lookup, AnOwnerAtItsShareWaitsForItsOwnLookUps) {
    detail::LookupQueue queue;
    const auto of = [](const std::string& owner) {
        auto l = std::make_shared<detail::Lookup>();
        l->owner = owner;
        return l;
    };
    for (unsigned i = 0; i < LookupService::kPerOwner; ++i) queue.running.push_back(of("dark"));
    for (int i = 0; i < 3; ++i) queue.queued.push_back(of("dark"));
    queue.queued.push_back(of("lit"));
    queue.queued.push_back(of("lit"));
    EXPECT_EQ(queue.runnable(LookupService::kPerOwner), 2u);
    const auto next = queue.next_runnable(LookupService::kPerOwner);
    ASSERT_NE(next, queue.queued.end());
    EXPECT_EQ((*next)->owner, "lit");

    queue.running.pop_back();  // one of dark's is done: its next may run
    EXPECT_EQ(queue.runnable(LookupService::kPerOwner), 3u);
    EXPECT_EQ((*queue.next_runnable(LookupService::kPerOwner))->owner, "dark");
}

}  // namespace
}  // namespace quarn::sync
