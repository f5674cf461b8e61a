// Connection pools against the throwaway RabbitMQ node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "async_runtime.hpp"
#include "eventually.hpp"
#include "ports.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "rabbitmq_node.hpp"

namespace quarn::amqp {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Asks registered pools for channels and compares the connections behind them to see when one is
// shared, opened or replaced. A test first registers a pool under a key, and channel() then looks
// it up by that key and blocks until get_channel yields a channel or an error. The failure cases
// point the settings at a port from free_port, where the connection is expected to be refused. The
// node list test also drives ConnectionManager directly, below the pool.
class Pools : public ::testing::Test {
  protected:
    // A pool of its own for each test, so tests do not share connections.
    std::string register_pool(std::size_t max_size, std::uint16_t port = 0) {
        const auto& node = test::RabbitNode::shared();
        // The running test's name is the key, so a test can call this once; a second call would
        // meet the duplicate key error.
        const std::string key = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A port of 0 selects the node's own port; another value points the pool elsewhere.
        PoolSettings settings{node.user(),
                              node.password(),
                              "127.0.0.1",
                              "pellofin_vhost",
                              port != 0 ? port : node.port(),
                              30,
                              max_size,
                              {},
                              {}};
        EXPECT_TRUE(add_pool(key, settings));
        return key;
    }

    std::expected<Channel, AmqpError> channel(const std::string& key) {
        return rt_.run(get_channel(key));
    }

    test::AsyncRuntime rt_;
};

TEST_F(Pools, KeysAreUniqueAndMustBeRegistered) {
    const std::string key = register_pool(4);
    // Empty settings will do, since the refusal expected here concerns the key alone.
    const auto again = add_pool(key, PoolSettings{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Pool with key '" + key + "' already exists");
    const auto missing = channel("never-registered");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "AMQP channel close error: RabbitMQ pool with key 'never-registered' not found");
}

TEST_F(Pools, SequentialCallsShareOneConnection) {
    const std::string key = register_pool(4);
    const auto a = channel(key);
    const auto b = channel(key);
    ASSERT_TRUE(a && b);
    // Both channels are still held, so on the one connection they need different ids.
    EXPECT_EQ(a->connection(), b->connection());
    EXPECT_NE(a->id(), b->id());
}

TEST_F(Pools, OverlappingCallsOpenAtMostMaxSizeConnections) {
    const std::string key = register_pool(4);
    std::vector<std::future<std::expected<Channel, AmqpError>>> calls;
    // start returns a future without waiting, so the five calls overlap. With at most four
    // connections, at least two calls must share one.
    for (int i = 0; i < 5; ++i) calls.push_back(rt_.start(get_channel(key)));
    std::set<Connection*> connections;
    for (auto& call : calls) {
        // Waiting with a bound first makes a stuck call fail the test, where get alone would block
        // for ever.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto c = call.get();
        ASSERT_TRUE(c) << c.error().to_string();
        // The raw pointers serve only for counting distinct connections and are never
        // dereferenced.
        connections.insert(c->connection().get());
    }
    EXPECT_LE(connections.size(), 4u);
}

// A list of nodes is one pass, back to back, from the node whose turn it
// is: a dead node costs the attempt nothing but its refusal, and when none
// answers the error names each.
TEST_F(Pools, AListOfNodesIsTriedInOnePass) {
    const auto& node = test::RabbitNode::shared();
    const std::uint16_t dead = test::free_port();
    const std::string key = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    PoolSettings settings{node.user(), node.password(), "", "pellofin_vhost", 0, 30, 4, {}, {}};
    // The list takes the place of the single host and port, which are left empty and 0 above.
    settings.endpoints = {{"127.0.0.1", dead}, {"127.0.0.1", node.port()}};
    ASSERT_TRUE(add_pool(key, settings));
    for (int i = 0; i < 4; ++i) {  // each order of the two
        auto made = rt_.run(ConnectionManager(settings).create());
        ASSERT_TRUE(made) << made.error().to_string();
        // Whichever node the pass starts from, it must end at the live one.
        EXPECT_EQ((*made)->node(), "127.0.0.1:" + std::to_string(node.port()));
    }
    ASSERT_TRUE(channel(key));

    settings.endpoints = {{"127.0.0.1", dead}, {"::1", dead}};
    const auto none = rt_.run(ConnectionManager(settings).create());
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().text, HasSubstr("127.0.0.1:" + std::to_string(dead) + ": "));
    // An IPv6 address is bracketed so that its colons stay apart from the one before the port.
    EXPECT_THAT(none.error().text, HasSubstr("[::1]:" + std::to_string(dead) + ": "));
}

TEST_F(Pools, BrokerDownIsAConnectionUsageError) {
    const std::string key = register_pool(4, test::free_port());
    const auto c = channel(key);
    ASSERT_FALSE(c);
    // The text nests one message per layer, from the pool down to the socket. The consumer and
    // publisher tests expect the same wording, so a change here affects them too.
    EXPECT_EQ(
        c.error().to_string(),
        "AMQP connection usage error: Connection get error: Error occurred while creating a new "
        "object: AMQP network error: Connection refused");
}

TEST_F(Pools, AConnectionTheBrokerClosedIsReplaced) {
    const std::string key = register_pool(4);
    const auto first = channel(key);
    ASSERT_TRUE(first);
    ASSERT_EQ(test::RabbitNode::shared().ctl("close_all_connections --vhost pellofin_vhost test"),
              0);
    // The broker's close arrives asynchronously. Asking again before the connection has noticed it
    // could yield the same one, still looking open.
    ASSERT_TRUE(test::eventually([&] { return !first->connection()->is_open(); },
                                 std::chrono::seconds(10)));
    const auto second = channel(key);
    ASSERT_TRUE(second) << second.error().to_string();
    // first still holds the old connection, so the new one cannot have the same address.
    EXPECT_NE(second->connection(), first->connection());
    EXPECT_TRUE(second->connection()->is_open());
}

}  // namespace
}  // namespace quarn::amqp
