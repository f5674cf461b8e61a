// The dispatch consumer against the throwaway RabbitMQ node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "amqp/consumer.hpp"
#include "amqp_client.hpp"
#include "async_runtime.hpp"
#include "eventually.hpp"
#include "global_log.hpp"
#include "ports.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "rabbitmq_node.hpp"
#include "test_pool.hpp"

#include "scoped_thread.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs the dispatch consumer on a live broker and judges it by what reached its handler and by the
// lines it wrote to the process-wide log. SetUp gives the test a pool and a queue under one name;
// run_for and run_until then race the consumer against a timer or a polled condition and cancel it
// when the other side ends first. Both block the calling thread, so the tests that disturb the
// broker do it from a second thread. bodies_ is shared between the handler and the tests and is
// read and written under mutex_.
class Consumer : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = test::test_pool_and_queue();
        options_.pool_key = name_;
        options_.queue = name_;
        // The back-off test derives its minimum gaps from this unit, so the two must change
        // together.
        options_.backoff_unit = 20ms;
    }

    // Runs the consumer for `how_long`, then aborts it as shutdown does.
    void run_for(std::chrono::milliseconds how_long) {
        // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so
        // everything it needs is passed by value. The outer bound is cast to whole seconds: 400 ms
        // becomes 0 s, which leaves 20 s.
        rt_.run(
            [](RequestHandler handle, ConsumerOptions options,
               std::chrono::milliseconds limit) -> asio::awaitable<void> {
                asio::steady_timer stop(co_await asio::this_coro::executor, limit);
                // With || the first side to succeed cancels the other, and the await resumes only
                // when both have ended, so the consumer coroutine is finished when run_for
                // returns.
                co_await (run_dispatch_consumer(std::move(handle), std::move(options)) ||
                          stop.async_wait(asio::use_awaitable));
            }(handler(), options_, how_long),
            std::chrono::duration_cast<std::chrono::seconds>(how_long) + std::chrono::seconds(20));
    }

    // Runs the consumer until `done` holds (checked every 20 ms) or `limit`
    // passes, then aborts it.
    void run_until(std::function<bool()> done, std::chrono::seconds limit) {
        // The outer bound is 20 s longer than the limit, so that the watch normally ends the run
        // itself and leaves the consumer time to unwind.
        rt_.run(
            [](RequestHandler handle, ConsumerOptions options, std::function<bool()> until,
               std::chrono::seconds most) -> asio::awaitable<void> {
                auto watch = [](std::function<bool()> check,
                                std::chrono::seconds longest) -> asio::awaitable<void> {
                    asio::steady_timer tick(co_await asio::this_coro::executor);
                    const auto deadline = std::chrono::steady_clock::now() + longest;
                    // The condition is checked before the first wait, so one that already holds
                    // ends the run at once. Reaching the deadline ends it just as quietly, which
                    // is why callers assert the result again afterwards.
                    while (!check() && std::chrono::steady_clock::now() < deadline) {
                        tick.expires_after(20ms);
                        co_await tick.async_wait(asio::use_awaitable);
                    }
                };
                co_await (run_dispatch_consumer(std::move(handle), std::move(options)) ||
                          watch(std::move(until), most));
            }(handler(), options_, std::move(done), limit),
            limit + std::chrono::seconds(20));
    }

    // Compares whole lines, level included, so a line with anything added is not counted.
    std::size_t count(const std::string& line) const {
        const auto lines = consumer_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // The request is taken by value: its body is moved out, and the rest, receipt included, is
    // destroyed when the handler returns.
    RequestHandler handler() {
        return [this](Request request) {
            const std::lock_guard lock(mutex_);
            bodies_.push_back(std::move(request.body));
        };
    }

    // Rebuilds the list from the log at each call, as "LEVEL message", so a polled condition sees
    // new lines.
    std::vector<std::string> consumer_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : test::GlobalLog::instance().records()) {
            if (r["target"] == "quarn_pellofin::amqp::consumer") {
                lines.push_back(r["level"].get<std::string>() + " " +
                                r["message"].get<std::string>());
            }
        }
        return lines;
    }

    // The empty exchange name is AMQP's default exchange, which routes by queue name. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    void publish(const std::string& body) {
        auto channel = rt_.run(amqp::get_channel(name_));
        ASSERT_TRUE(channel);
        ASSERT_TRUE(rt_.run(channel->publish("", name_, amqp_basic_properties_t{}, body)));
        static_cast<void>(rt_.run(channel->close()));
    }

    test::AsyncRuntime rt_;
    std::string name_;
    // Copied at the start of each run, so a test must change it before the run.
    ConsumerOptions options_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

TEST_F(Consumer, EveryDeliveredBodyReachesTheHandler) {
    // Both messages are queued before a consumer exists, so the order seen is the queue's own.
    publish("first");
    publish("second");
    run_until(
        [&] {
            const std::lock_guard lock(mutex_);
            return bodies_.size() >= 2;
        },
        20s);
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(bodies_, (std::vector<std::string>{"first", "second"}));
    EXPECT_THAT(consumer_lines(),
                ::testing::Contains("INFO consuming " + name_ + " on vhost pellofin_vhost"));
}

TEST_F(Consumer, BacksOffOneTwoFourUnitsWhileTheBrokerIsDown) {
    const std::string key = name_ + "-down";
    ASSERT_TRUE(amqp::add_pool(key, test::node_pool_settings(test::free_port())));
    options_.pool_key = key;
    // The log is shared by the whole process; only records from this index on belong to the run
    // below.
    const auto before = test::GlobalLog::instance().records().size();
    run_for(400ms);  // warnings at about 0, 20, 60, 140 and 300 ms
    std::vector<std::string> stamps;
    const auto records = test::GlobalLog::instance().records();
    for (std::size_t i = before; i < records.size(); ++i) {
        if (records[i]["target"] == "quarn_pellofin::amqp::consumer") {
            EXPECT_EQ(
                records[i]["message"],
                "dispatch consumer error: AMQP connection usage error: Connection get error: Error "
                "occurred while creating a new object: AMQP network error: Connection refused; "
                "reconnecting");
            stamps.push_back(records[i]["timestamp"]);
        }
    }
    // Three gaps need four stamps. The fourth warning is due at about 140 ms, well inside the 400
    // ms run.
    ASSERT_GE(stamps.size(), 4u);
    // Microseconds since midnight from "...THH:MM:SS.ffffffZ".
    const auto micros = [](const std::string& ts) {
        // The date and the T take 11 characters, so hours start at 11, minutes at 14, seconds at
        // 17 and the fraction at 20. For 01:02:03.000250 this gives 3723 s, or 3723000250
        // microseconds.
        return ((std::stoll(ts.substr(11, 2)) * 60 + std::stoll(ts.substr(14, 2))) * 60 +
                std::stoll(ts.substr(17, 2))) *
                   1'000'000 +
               std::stoll(ts.substr(20, 6));
    };
    for (std::size_t i = 1; i < 4; ++i) {
        const auto gap = micros(stamps[i]) - micros(stamps[i - 1]);
        // The floors are 20000, 40000 and 80000 microseconds for i = 1, 2 and 3. There is no upper
        // bound, because a busy machine may stretch a wait.
        EXPECT_GE(gap, 20'000 * (1 << (i - 1))) << "wait " << i;
    }
}

TEST_F(Consumer, ComesBackAfterTheBrokerClosesTheConnection) {
    const std::string consuming = "INFO consuming " + name_ + " on vhost pellofin_vhost";
    // Waits for the first consuming line, so that the close hits an established consumer and not
    // one still connecting.
    test::ScopedThread closer([&] {
        test::eventually([&] { return count(consuming) >= 1; }, 20s);
        test::RabbitNode::shared().ctl("close_all_connections --vhost pellofin_vhost test");
    });
    run_until([&] { return count(consuming) >= 2; }, 30s);
    closer.join();
    EXPECT_GE(count(consuming), 2u);
    // An established stream that ends logs this line; a refused connection logs "dispatch consumer
    // error" instead.
    EXPECT_THAT(consumer_lines(),
                ::testing::Contains("WARN dispatch consumer stream closed; reconnecting"));
}

TEST_F(Consumer, ComesBackAfterABrokerRestart) {
    auto& node = test::RabbitNode::shared();
    const std::string consuming = "INFO consuming " + name_ + " on vhost pellofin_vhost";
    test::ScopedThread restart([&] {
        test::eventually([&] { return count(consuming) >= 1; }, 20s);
        node.stop();
        node.start();
        // Published once the new consumer is there (an old consumer whose
        // task has gone drops what it still gets).
        test::eventually([&] { return count(consuming) >= 2; }, 30s);
        // Runs on the helper thread while run_until blocks the test's thread, so rt_ serves both
        // at once.
        publish("after the restart");
    });
    run_until(
        [&] {
            const std::lock_guard lock(mutex_);
            return std::ranges::find(bodies_, "after the restart") != bodies_.end();
        },
        60s);
    restart.join();
    EXPECT_GE(count(consuming), 2u);
    EXPECT_THAT(consumer_lines(),
                ::testing::Contains("WARN dispatch consumer stream closed; reconnecting"));
    const std::lock_guard lock(mutex_);
    EXPECT_THAT(bodies_, ::testing::Contains("after the restart"));
}

// With manual acknowledgement a request handed back comes again, counted by
// the quorum queue (and logged once it came more often than allowed), until
// one delivery settles it; then it is gone from the queue.
TEST_F(Consumer, AHandedBackRequestComesAgainCountedUntilSettled) {
    auto& node = test::RabbitNode::shared();
    tools::AmqpClient client("127.0.0.1", node.port(), node.user(), node.password());
    const std::string queue = name_ + "-quorum";
    client.declare_quorum(queue);
    client.publish(queue, "again");
    options_.queue = queue;
    options_.prefetch = 4;
    // Deliveries 1 and 2 stay within this limit while 3 and 4 exceed it, hence two warnings.
    options_.warn_deliveries = 2;
    std::vector<std::string> seen;
    std::mutex mutex;
    RequestHandler keep_three = [&](Request request) {
        const std::lock_guard lock(mutex);
        seen.push_back(request.body);
        EXPECT_TRUE(request.receipt.manual());
        // The size is read after the push, so the fourth delivery sees 4 and settles.
        if (seen.size() == 4) request.receipt.settle();
        // Dropped unsettled the other times: back to the queue.
    };
    // run_until would stop at the fourth delivery; this variant stays on a little longer to catch
    // one too many.
    rt_.run(
        [](RequestHandler handle, ConsumerOptions options,
           std::function<std::size_t()> count) -> asio::awaitable<void> {
            auto enough = [](std::function<std::size_t()> n) -> asio::awaitable<void> {
                asio::steady_timer tick(co_await asio::this_coro::executor);
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                while (n() < 4 && std::chrono::steady_clock::now() < deadline) {
                    tick.expires_after(20ms);
                    co_await tick.async_wait(asio::use_awaitable);
                }
                tick.expires_after(500ms);  // a fifth delivery would come by now
                co_await tick.async_wait(asio::use_awaitable);
            };
            co_await (run_dispatch_consumer(std::move(handle), std::move(options)) ||
                      enough(std::move(count)));
        }(keep_three, options_,
                                               [&] {
                                                   const std::lock_guard lock(mutex);
                                                   return seen.size();
                                               }),
        40s);
    EXPECT_EQ(seen, std::vector<std::string>(4, "again"));
    const auto lines = consumer_lines();
    const auto warned = std::ranges::count_if(lines, [&](const std::string& line) {
        return line.starts_with("WARN request delivered ") && line.find(queue) != std::string::npos;
    });
    EXPECT_EQ(warned, 2) << "the third and the fourth delivery";
    // A message left unsettled would be back in the queue once the consumer has gone, and this get
    // would return it.
    EXPECT_FALSE(client.get(queue).has_value());
    client.remove(queue);
}

}  // namespace
}  // namespace quarn
