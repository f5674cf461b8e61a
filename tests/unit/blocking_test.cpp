// The pool for blocking calls: no thread before there is work, growth only
// while every thread is busy and never past the bound, shrinking when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "eventually.hpp"
#include "runtime/blocking.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Holds every task it is given until released.
struct Gate {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    std::latch release{1};
    auto task() {
        return [this] {
            ++entered;
            release.wait();
            ++finished;
        };
    }
};

TEST(BlockingPool, GrowsWithBusyThreadsUpToItsBoundThenShrinks) {
    BlockingPool pool(3, 0, 100ms);
    EXPECT_EQ(pool.threads(), 0u);
    Gate gate;
    for (int i = 0; i < 5; ++i) {
        auto task = gate.task();
        ASSERT_FALSE(pool.post(task));
    }
    ASSERT_TRUE(test::eventually([&] { return gate.entered == 3; }, 5s));
    EXPECT_EQ(pool.threads(), 3u);  // the other two wait for a thread
    gate.release.count_down();
    ASSERT_TRUE(test::eventually([&] { return gate.finished == 5; }, 5s));
    EXPECT_TRUE(test::eventually([&] { return pool.threads() == 0; }, 5s));
}

TEST(BlockingPool, AnIdleThreadTakesTheNextTaskInsteadOfANewOne) {
    BlockingPool pool(8, 1, 50ms);
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        auto task = [&] {
            ran = true;
        };
        ASSERT_FALSE(pool.post(task));
        ASSERT_TRUE(test::eventually([&] { return ran.load(); }, 5s));
    }
    EXPECT_EQ(pool.threads(), 1u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.threads(), 1u);  // the minimum stays
}

}  // namespace
}  // namespace quarn
