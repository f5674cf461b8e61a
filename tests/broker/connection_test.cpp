// The AMQP connection against a real RabbitMQ node on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "async_runtime.hpp"
#include "eventually.hpp"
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
        return {"127.0.0.1", node.port(), "pellofin_vhost", node.user(), node.password(), 30,
                {},          {}};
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

TEST_F(BrokerConnection, RefusalsAreOpenErrorsWithTheBrokersReason) {
    const struct {
        const char* name;
        void (*spoil)(ConnectionSettings&);
        const char* reason;
    } cases[] = {
        {"wrong password", [](ConnectionSettings& s) { s.password = "wrong"; }, "ACCESS_REFUSED"},
        {"unknown virtual host", [](ConnectionSettings& s) { s.vhost = "no_such_vhost"; },
         "no_such_vhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        c.spoil(s);
        const auto result = open_and_close(s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::ConnectionOpen);
        EXPECT_THAT(result.error().to_string(), HasSubstr(c.reason));
    }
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

namespace quarn::amqp {
namespace {

// Records what the broker tells a channel, for the test thread to read.
class RecordingHandler : public ChannelHandler {
  public:
    void on_close(std::uint16_t, std::uint16_t code, const std::string& text, std::uint16_t,
                  std::uint16_t) override {
        const std::lock_guard lock(mutex_);
        closes_.push_back(std::to_string(code) + " " + text);
    }
    void on_ack(std::uint64_t tag, bool) override {
        const std::lock_guard lock(mutex_);
        acks_.push_back(tag);
    }
    std::vector<std::string> closes() const {
        const std::lock_guard lock(mutex_);
        return closes_;
    }
    std::vector<std::uint64_t> acks() const {
        const std::lock_guard lock(mutex_);
        return acks_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> closes_;
    std::vector<std::uint64_t> acks_;
};

class BrokerChannel : public BrokerConnection {
  protected:
    void SetUp() override {
        auto opened = rt_.run(Connection::open(settings()));
        ASSERT_TRUE(opened) << opened.error().to_string();
        connection_ = *opened;
    }
    void TearDown() override {
        if (connection_ && connection_->is_open()) {
            static_cast<void>(rt_.run(connection_->close()));
        }
    }

    Channel open_channel(std::shared_ptr<ChannelHandler> handler = {}) {
        auto channel = rt_.run(connection_->open_channel(std::move(handler)));
        EXPECT_TRUE(channel) << channel.error().to_string();
        return *channel;
    }

    static amqp_basic_properties_t with_correlation(const std::string& id) {
        amqp_basic_properties_t p{};
        p._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
        p.correlation_id = bytes_of(id);
        return p;
    }

    std::shared_ptr<Connection> connection_;
};

TEST_F(BrokerChannel, ChannelsGetDistinctNumbersAndNumbersAreReused) {
    Channel a = open_channel();
    Channel b = open_channel();
    EXPECT_NE(a.id(), b.id());
    ASSERT_TRUE(rt_.run(a.close()));
    Channel c = open_channel();
    EXPECT_EQ(c.id(), a.id());
}

TEST_F(BrokerChannel, PublishedBodyComesBackIntactAcrossFrames) {
    Channel consumer = open_channel();
    std::mutex mutex;
    std::vector<Delivery> got;
    ASSERT_TRUE(rt_.run(consumer.consume("dispatch", "", true, [&](Delivery d) {
        const std::lock_guard lock(mutex);
        got.push_back(std::move(d));
    })));
    Channel publisher = open_channel();
    std::string body(5 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_TRUE(rt_.run(publisher.publish("", "dispatch", with_correlation("c-1"), body)));
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::lock_guard lock(mutex);
            return !got.empty();
        },
        std::chrono::seconds(20)));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(got.front().body.size(), body.size());
    EXPECT_TRUE(got.front().body == body);
    EXPECT_EQ(got.front().correlation_id, "c-1");
    EXPECT_EQ(got.front().routing_key, "dispatch");
}

TEST_F(BrokerChannel, ConfirmedPublishIsAcked) {
    auto handler = std::make_shared<RecordingHandler>();
    Channel channel = open_channel(handler);
    ASSERT_TRUE(rt_.run(channel.confirm_select()));
    ASSERT_TRUE(rt_.run(channel.publish("", "event", with_correlation("c-2"), "{}")));
    ASSERT_TRUE(
        test::eventually([&] { return !handler->acks().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(handler->acks().front(), 1u);
}

TEST_F(BrokerChannel, BrokerClosingAChannelReachesItsHandler) {
    auto handler = std::make_shared<RecordingHandler>();
    Channel channel = open_channel(handler);
    ASSERT_TRUE(rt_.run(channel.publish("no-such-exchange", "x", amqp_basic_properties_t{}, "x")));
    ASSERT_TRUE(
        test::eventually([&] { return !handler->closes().empty(); }, std::chrono::seconds(10)));
    EXPECT_THAT(handler->closes().front(), HasSubstr("404 NOT_FOUND"));
    // The channel is gone; the connection is not.
    const auto again = rt_.run(channel.publish("", "event", amqp_basic_properties_t{}, "x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::ChannelUsage);
    EXPECT_TRUE(connection_->is_open());
}

TEST_F(BrokerChannel, ConsumerStreamEndsWhenTheConnectionGoes) {
    Channel consumer = open_channel();
    std::atomic<bool> ended{false};
    ASSERT_TRUE(rt_.run(consumer.consume(
        "dispatch", "", true, [](Delivery) {}, [&] { ended = true; })));
    EXPECT_FALSE(ended);
    ASSERT_EQ(test::RabbitNode::shared().ctl("close_all_connections --vhost pellofin_vhost test"),
              0);
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }, std::chrono::seconds(10)));
}

TEST_F(BrokerConnection, HeartbeatsKeepAnIdleConnectionOpen) {
    auto s = settings();
    s.heartbeat = 1;
    auto connection = rt_.run(Connection::open(s));
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->tuning().heartbeat, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // three intervals and a half
    EXPECT_TRUE((*connection)->is_open());
    EXPECT_TRUE(rt_.run((*connection)->open_channel()));
    EXPECT_TRUE(rt_.run((*connection)->close()));
}

// Every listener of a test broker is on loopback, Erlang distribution and
// epmd included: nothing of a throwaway node answers on another address.
TEST(BrokerNode, ListensOnLoopbackOnly) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads the kernel's socket tables in /proc, which only Linux has";
#else
    auto& node = test::RabbitNode::shared();
    node.start();
    // Listening sockets by port, with their local addresses in the kernel's
    // hexadecimal form: "0100007F" is 127.0.0.1 on x86, and the other ::1
    // (where epmd listens too, as it always adds the loopback addresses).
    std::multimap<unsigned, std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A") continue;  // LISTEN
            const auto colon = local.rfind(':');
            listening.emplace(std::stoul(local.substr(colon + 1), nullptr, 16),
                              local.substr(0, colon));
        }
    }
    for (const unsigned port : {unsigned{node.port()}, unsigned{node.tls_port()},
                                unsigned{node.dist_port()}, unsigned{node.epmd_port()}}) {
        SCOPED_TRACE(port);
        const auto [first, last] = listening.equal_range(port);
        ASSERT_NE(first, last) << "nothing listens on the port";
        for (auto it = first; it != last; ++it) {
            EXPECT_THAT(it->second,
                        ::testing::AnyOf("0100007F", "00000000000000000000000001000000"));
        }
    }
#endif
}

}  // namespace
}  // namespace quarn::amqp
