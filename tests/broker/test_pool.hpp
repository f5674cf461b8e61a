#pragma once
// A pool and a durable queue named after the running test, on the shared
// throwaway node, so that tests do not see each other's messages.

#include <gtest/gtest.h>

#include <string>

#include "global_log.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "rabbitmq_node.hpp"

namespace quarn::test {

/// Pool settings for the node (or, with `port`, for a broker that is not there).
inline amqp::PoolSettings node_pool_settings(std::uint16_t port = 0) {
    const auto& node = RabbitNode::shared();
    return {node.user(),
            node.password(),
            "127.0.0.1",
            "pellofin_vhost",
            port != 0 ? port : node.port(),
            30,
            4,
            {},
            {}};
}

/// Registers the pool, declares the queue and returns their common name;
/// the process-wide log records from here on.
inline std::string test_pool_and_queue() {
    GlobalLog::instance();
    const std::string name =
        std::string("qp-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_TRUE(RabbitNode::shared().declare_queue(name));
    EXPECT_TRUE(amqp::add_pool(name, node_pool_settings()));
    return name;
}

}  // namespace quarn::test
