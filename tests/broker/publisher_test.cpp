// The publisher against the throwaway RabbitMQ node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "amqp/publisher.hpp"
#include "async_runtime.hpp"
#include "eventually.hpp"
#include "global_log.hpp"
#include "ports.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "rabbitmq_node.hpp"
#include "test_pool.hpp"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Publishes to a live broker and checks both ends: the messages that arrive on the test's queue
// and the warnings and errors the publisher logs. SetUp points options_ at a fresh pool and queue,
// and a test then redirects them to a pool without a broker, to a queue that refuses messages or
// to a shared confirm lane. Publishing usually comes first; received() starts the consumer on its
// first call, and until then the messages wait in the queue. The consumer's callback fills
// messages_ under mutex_.
class Publisher : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = test::test_pool_and_queue();
        options_.pool_key = name_;
        options_.routing_key = name_;
        // The tests that exhaust all three attempts sit through the back-off, so the unit is kept
        // short.
        options_.backoff_unit = 10ms;
        options_.confirm_timeout = 5s;
    }

    // Every message on this test's queue so far (bodies and correlation ids).
    std::vector<std::pair<std::string, std::string>> received(std::size_t at_least) {
        // The consumer is opened once and kept, so messages_ accumulates and a later call returns
        // the earlier messages too.
        if (!consumer_) {
            auto channel = rt_.run(amqp::get_channel(name_));
            EXPECT_TRUE(channel);
            consumer_ = *channel;
            EXPECT_TRUE(rt_.run(consumer_->consume(name_, "", true, [this](amqp::Delivery d) {
                const std::lock_guard lock(mutex_);
                messages_.emplace_back(std::move(d.body), std::move(d.correlation_id));
            })));
        }
        // The outcome of the wait is not checked: after 10 s the caller gets whatever has arrived,
        // and its own assertion on the size or content has to fail.
        test::eventually(
            [&] {
                const std::lock_guard lock(mutex_);
                return messages_.size() >= at_least;
            },
            10s);
        const std::lock_guard lock(mutex_);
        return messages_;
    }

    std::vector<std::string> publisher_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : test::GlobalLog::instance().records()) {
            if (r["target"] == "quarn_pellofin::amqp::publisher")
                lines.push_back(r["level"].get<std::string>() + " " +
                                r["message"].get<std::string>());
        }
        return lines;
    }

    test::AsyncRuntime rt_;
    std::string name_;
    PublisherOptions options_;
    // Held between calls of received(), so that one subscription serves the whole test.
    std::optional<amqp::Channel> consumer_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

TEST_F(Publisher, ConfirmedAndPlainPublishesArriveWithTheirCorrelationId) {
    const std::string id = "0f0e0d0c-0b0a-0908-0706-050403020100";
    // Each publish has finished before the next one starts, which is what lets the test expect
    // them in this order. The first is confirmed, the second is not.
    rt_.run(publish_with_retry("{\"a\":1}", id, "event", true, options_));
    rt_.run(publish_with_retry("{\"b\":2}", "", "response", false, options_));
    const auto got = received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"{\"a\":1}", id}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"{\"b\":2}", ""}));
    // The pool key and the routing key both equal name_, so this keeps either of them out of the
    // publisher's log lines.
    for (const auto& line : publisher_lines()) EXPECT_THAT(line, Not(HasSubstr(name_)));
}

TEST_F(Publisher, QueuedEventsGoOutInOrderAndTheTaskEndsWithTheQueue) {
    auto [sender, events] = make_publish_queue();
    // Both events are sent before the publisher runs, so the queue has to hold them until then.
    ASSERT_TRUE(sender.send(JobEvent::ready("job-1", 7)));
    ASSERT_TRUE(
        sender.send(JobEvent::pool_result("job-1", 7, "p1", PoolState::Done, std::nullopt)));
    { auto gone = std::move(sender); }
    // The sender was destroyed in the scope above, so the queue ends after its two events. run
    // returns only because the publisher drains them and then stops.
    rt_.run(run_publisher(std::move(events), options_));
    const auto got = received(2);
    ASSERT_EQ(got.size(), 2u);
    // Compared with the JSON of an equal event built here: the test shows that the body arrives
    // unchanged, not what the format is.
    EXPECT_EQ(got[0].first, JobEvent::ready("job-1", 7).to_json());
    EXPECT_EQ(got[1].first,
              JobEvent::pool_result("job-1", 7, "p1", PoolState::Done, std::nullopt).to_json());
    // The job id travels as the correlation id.
    EXPECT_EQ(got[0].second, "job-1");
    EXPECT_EQ(test::GlobalLog::instance().count("publishing event: " +
                                                JobEvent::ready("job-1", 7).to_json()),
              1u);
}

TEST_F(Publisher, BrokerDownGivesThreeWarningsThenGivesUp) {
    const std::string key = name_ + "-down";
    ASSERT_TRUE(amqp::add_pool(key, test::node_pool_settings(test::free_port())));
    options_.pool_key = key;
    rt_.run(publish_with_retry("{}", "corr-down", "event", true, options_));
    const std::string why =
        "AMQP connection usage error: Connection get error: Error occurred while creating a new "
        "object: "
        "AMQP network error: Connection refused";
    const auto lines = publisher_lines();
    // Each attempt must log its own number, 1/3 to 3/3, with the same reason.
    for (int n = 1; n <= 3; ++n) {
        EXPECT_THAT(lines, ::testing::Contains(
                               fmt::format("WARN publish event attempt {}/3 failed: {}", n, why)));
    }
    EXPECT_THAT(lines, ::testing::Contains(
                           "ERROR giving up publishing event (correlation_id=corr-down); the "
                           "dispatcher recovers via status polling"));
}

// A queue that refuses every message: a confirmed publish learns of it.
std::string refusing_queue(const std::string& name) {
    auto& node = test::RabbitNode::shared();
    const std::string full = name + "-full";
    // The anchors confine the policy to this one queue, so the test's ordinary queue, whose name
    // is a prefix of it, still accepts messages. A maximum length of 0 with reject-publish makes
    // the broker nack a confirmed publish.
    EXPECT_EQ(node.ctl("set_policy -p pellofin_vhost " + full + " '^" + full +
                       "$' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' --apply-to queues"),
              0);
    // Declared after the policy, so the queue never accepts a message before the limit applies.
    EXPECT_TRUE(node.declare_queue(full));
    return full;
}

TEST_F(Publisher, NackedPublishIsRetriedThenGivenUp) {
    options_.routing_key = refusing_queue(name_);
    rt_.run(publish_with_retry("{}", "corr-nack", "event", true, options_));
    const auto lines = publisher_lines();
    // Here the broker is reachable and answers, yet a nack counts as a failed attempt just as a
    // refused connection does.
    EXPECT_THAT(lines, ::testing::Contains(
                           "WARN publish event attempt 1/3 failed: broker nacked the publish"));
    EXPECT_THAT(lines, ::testing::Contains(
                           "ERROR giving up publishing event (correlation_id=corr-nack); the "
                           "dispatcher recovers via status polling"));
}

// With a list of nodes every response is confirmed too: one the broker
// refuses is retried, not lost silently.
TEST_F(Publisher, WithConfirmAllAResponseIsConfirmedToo) {
    options_.routing_key = refusing_queue(name_);
    rt_.run(publish_response(std::string("{}"), "corr-plain", options_));
    // Without a confirm the broker drops the message and the publisher hears nothing, so no
    // attempt is logged as failed.
    EXPECT_THAT(publisher_lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr(
                                       "publish response attempt 1/3 failed"))));
    // The queue and the call stay the same, so the warning expected below can come only from this
    // flag.
    options_.confirm_all = true;
    rt_.run(publish_response(std::string("{}"), "corr-confirmed", options_));
    EXPECT_THAT(
        publisher_lines(),
        ::testing::Contains("WARN publish response attempt 1/3 failed: broker nacked the publish"));
}

// Confirmed publishes sharing one channel: each waits for the broker's
// answer to its own tag, so the nacks of a refusing queue, interleaved with
// acks, reach exactly the publishes they were for.
TEST_F(Publisher, OnALaneEachPublishGetsItsOwnAnswer) {
    const std::string refusing = refusing_queue(name_);
    options_.lane = std::make_shared<ConfirmLane>(name_);
    constexpr int kPublishes = 40;
    std::vector<std::future<bool>> outcomes;
    for (int i = 0; i < kPublishes; ++i) {
        // Each publish gets its own copy because the routing key differs. The lane is a shared
        // pointer, so the copies still use one lane.
        PublisherOptions options = options_;
        // Even numbers go to the accepting queue and odd ones to the refusing queue, 20 of each.
        if (i % 2 == 1) options.routing_key = refusing;
        // Started without waiting, so that many publishes are outstanding on the lane together and
        // acks and nacks can interleave.
        outcomes.push_back(rt_.start(
            publish_with_retry(std::to_string(i), "corr-lane", "event", true, std::move(options))));
    }
    for (int i = 0; i < kPublishes; ++i) {
        auto& outcome = outcomes[static_cast<std::size_t>(i)];
        ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
        // An answer given to the wrong publish would show up here as a false for an even number or
        // a true for an odd one.
        EXPECT_EQ(outcome.get(), i % 2 == 0) << i;
    }
    const auto got = received(kPublishes / 2);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kPublishes / 2));
    // The body is the loop index, so an odd one would have come from a publish meant for the
    // refusing queue.
    for (const auto& [body, correlation] : got) EXPECT_EQ(std::stoi(body) % 2, 0) << body;
}

// The lane's channel gone with its connection: the next publish opens a new
// one and goes out at its first attempt.
TEST_F(Publisher, ALaneWhoseConnectionWasCutOpensAnother) {
    options_.lane = std::make_shared<ConfirmLane>(name_);
    // Makes the lane open its channel, so that there is one to lose when the connections are
    // closed.
    EXPECT_TRUE(rt_.run(publish_with_retry("{\"n\":1}", "corr-1", "event", true, options_)));
    ASSERT_EQ(test::RabbitNode::shared().ctl("close_all_connections --vhost pellofin_vhost test"),
              0);
    std::this_thread::sleep_for(500ms);  // the broker's close has reached the connection
    // Marks the end of the lines logged so far; the check below looks only at those the second
    // publish adds.
    const std::size_t before = publisher_lines().size();
    EXPECT_TRUE(rt_.run(publish_with_retry("{\"n\":2}", "corr-2", "event", true, options_)));
    const auto lines = publisher_lines();
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        ::testing::Not(::testing::Contains(HasSubstr("attempt 1/3 failed"))));
    const auto got = received(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().first, "{\"n\":2}");
}

}  // namespace
}  // namespace quarn
