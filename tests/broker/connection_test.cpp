// The AMQP connection against a real RabbitMQ node on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_runtime.hpp"
#include "quarn_rabbitmq/connection.hpp"
#include "rabbitmq_node.hpp"

namespace quarn::amqp {
namespace {

using ::testing::HasSubstr;
namespace asio = boost::asio;

class BrokerConnection : public ::testing::Test {
  protected:
    ConnectionSettings settings() const {
        const auto& node = test::RabbitNode::shared();
        return {"127.0.0.1", node.port(), "pellofin_vhost", node.user(), node.password(), 30};
    }

    // Opens, then closes if it opened; the open error otherwise.
    std::expected<Tuning, AmqpError> open_and_close(ConnectionSettings s) {
        return rt_.run(
            [](ConnectionSettings cs) -> asio::awaitable<std::expected<Tuning, AmqpError>> {
                auto connection = co_await Connection::open(std::move(cs));
                if (!connection) co_return std::unexpected(connection.error());
                const Tuning tuning = (*connection)->tuning();
                if (auto closed = co_await (*connection)->close(); !closed) {
                    co_return std::unexpected(closed.error());
                }
                co_return tuning;
            }(std::move(s)));
    }

    test::AsyncRuntime rt_;
};

TEST_F(BrokerConnection, OpensWithTheNegotiatedTuningAndCloses) {
    const auto tuning = open_and_close(settings());
    ASSERT_TRUE(tuning) << tuning.error().to_string();
    EXPECT_EQ(tuning->heartbeat, 30);  // asked 30, the broker offers 60
    EXPECT_EQ(tuning->frame_max, 131072u);
    EXPECT_GT(tuning->channel_max, 0);
}

TEST_F(BrokerConnection, WrongPasswordIsRefusedWithTheBrokersReason) {
    auto s = settings();
    s.password = "wrong";
    const auto result = open_and_close(s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::ConnectionOpen);
    EXPECT_THAT(result.error().to_string(), HasSubstr("ACCESS_REFUSED"));
}

TEST_F(BrokerConnection, UnknownVirtualHostIsRefused) {
    auto s = settings();
    s.vhost = "no_such_vhost";
    const auto result = open_and_close(s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::ConnectionOpen);
    EXPECT_THAT(result.error().text, HasSubstr("no_such_vhost"));
}

TEST_F(BrokerConnection, NoBrokerIsANetworkError) {
    auto s = settings();
    s.port = 1;  // nothing listens on a privileged port here
    const auto result = open_and_close(s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "AMQP network error: Connection refused");
}

}  // namespace
}  // namespace quarn::amqp
