// The pool for blocking calls: no thread before there is work, growth only
// while every thread is busy and never past the bound, shrinking when idle;
// and the turn queue on it: a bound on calls at once, first come first
// served, a thread done with one call taking the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "runtime/blocking.hpp"
#include "runtime/turn_queue.hpp"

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

// Calls that record how many run at once, in what order, and on which
// thread; each holds its place until released, by the test or, when it
// failed first, by `Opened` at its end, so that the pool's threads can leave.
struct Turns {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::latch release{1};
    std::once_flag opened;
    void open() {
        std::call_once(opened, [this] { release.count_down(); });
    }
    struct Opened {
        Turns& turns;
        ~Opened() { turns.open(); }
    };
    std::function<void()> call(int n) {
        return [this, n] {
            {
                const std::lock_guard lock(mutex);
                most = std::max(most, ++running);
                order.push_back(n);
                threads.push_back(std::this_thread::get_id());
            }
            release.wait();
            const std::lock_guard lock(mutex);
            --running;
        };
    }
    std::size_t done() {
        const std::lock_guard lock(mutex);
        return running == 0 ? order.size() : 0;
    }
    int now_running() {
        const std::lock_guard lock(mutex);
        return running;
    }
};

// The calls, the pool they run on, and their release at the end; members
// end in reverse, so the calls are released before the pool waits for them.
class TurnQueueTest : public ::testing::Test {
  protected:
    // Submits calls 0 .. n-1, then waits until `running` of them hold a place.
    void submit(TurnQueue& queue, int n, int running) {
        for (int i = 0; i < n; ++i) {
            ASSERT_FALSE(queue.submit(BlockingExecutor(pool_), turns_.call(i)));
        }
        ASSERT_TRUE(test::eventually([&] { return turns_.now_running() == running; }, 5s));
    }

    Turns turns_;
    BlockingPool pool_{8};
    const Turns::Opened opened_{turns_};
};

TEST_F(TurnQueueTest, RunsNoMoreThanItsPlacesAtOnceAndEveryCallInTheEnd) {
    TurnQueue queue(3);
    submit(queue, 12, 3);
    std::this_thread::sleep_for(50ms);  // room for a fourth, were the bound not kept
    EXPECT_EQ(turns_.now_running(), 3);
    EXPECT_EQ(queue.queued(), 9u);
    EXPECT_EQ(pool_.threads(), 3u);  // the queue's places, not a thread per call
    turns_.open();
    ASSERT_TRUE(test::eventually([&] { return turns_.done() == 12; }, 5s));
    EXPECT_EQ(turns_.most, 3);
    EXPECT_TRUE(test::eventually([&] { return queue.running() == 0; }, 5s));
}

TEST_F(TurnQueueTest, AThreadDoneWithACallTakesTheNextQueued) {
    TurnQueue queue(1);
    submit(queue, 6, 1);
    turns_.open();
    ASSERT_TRUE(test::eventually([&] { return turns_.done() == 6; }, 5s));
    // No hop back through the pool's queue: one thread ran them all.
    for (const auto& id : turns_.threads) EXPECT_EQ(id, turns_.threads.front());
    EXPECT_EQ(turns_.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// What a long call reads to give way: calls queued behind the places, and
// none once the last of them has a place; still readable from a call that
// outlives the queue.
TEST_F(TurnQueueTest, WaitersAreTheCallsQueuedForAPlace) {
    std::optional<TurnQueue::Waiters> waiters;
    {
        TurnQueue queue(2);
        waiters = queue.waiters();
        submit(queue, 2, 2);
        EXPECT_FALSE(waiters->any()) << "every call has a place";
        ASSERT_FALSE(queue.submit(BlockingExecutor(pool_), turns_.call(2)));
        EXPECT_TRUE(waiters->any());
    }
    turns_.open();
    ASSERT_TRUE(test::eventually([&] { return turns_.done() == 3; }, 5s));
    EXPECT_FALSE(waiters->any()) << "the last queued call was taken";
}

TEST_F(TurnQueueTest, QueuedCallsStillRunWhenTheQueueIsGone) {
    {
        TurnQueue queue(2);
        submit(queue, 5, 2);
    }
    turns_.open();
    EXPECT_TRUE(test::eventually([&] { return turns_.done() == 5; }, 5s));
}

}  // namespace
}  // namespace quarn
