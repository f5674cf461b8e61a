// A page many clients poll, built once per interval between them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "async_runtime.hpp"
#include "ops/page_cache.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Clients polling a costly page in a loop build it once per interval
// between them: the others get copies of the last one.
TEST(PageCache, ManyRequestsWithinTheIntervalBuildThePageOnce) {
    test::AsyncRuntime runtime;
    std::atomic<int> builds{0};
    PageCache cache(
        [&builds]() -> asio::awaitable<std::string> {
            co_return "page " + std::to_string(++builds);
        },
        std::chrono::seconds(1));
    std::vector<std::future<PageCache::Page>> polls;
    EXPECT_EQ(*runtime.run(cache.get()), "page 1");
    for (int i = 0; i < 200; ++i) polls.push_back(runtime.start(cache.get()));
    for (auto& p : polls) {
        ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(*p.get(), "page 1");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_EQ(*runtime.run(cache.get()), "page 2");  // rebuilt once it is older
    EXPECT_EQ(builds.load(), 2);
}

}  // namespace
}  // namespace quarn
