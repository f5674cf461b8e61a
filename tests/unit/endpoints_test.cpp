// The broker nodes in their turn: shuffled once per process, then tried
// round the ring from the node after the one that served last; and the
// reconnect waits, spread for a list of nodes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "amqp/consumer.hpp"
#include "quarn_rabbitmq/endpoints.hpp"

namespace quarn::amqp {
namespace {

std::vector<Endpoint> five() {
    std::vector<Endpoint> out;
    for (std::uint16_t i = 1; i <= 5; ++i) out.push_back({"node" + std::to_string(i), i});
    return out;
}

TEST(EndpointRing, EachPassIsEveryNodeFromTheOneAfterTheLastThatServed) {
    const EndpointRing ring_a(five(), 42);
    EndpointRing ring(five(), 42);
    // The same seed, the same order; every node once.
    EXPECT_EQ(ring.pass(), ring_a.pass());
    auto sorted = ring.pass();
    std::ranges::sort(sorted, {}, &Endpoint::port);
    EXPECT_EQ(sorted, five());

    const auto first = ring.pass();
    ring.opened(first[2]);
    const auto next = ring.pass();
    ASSERT_EQ(next.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(next[i], first[(3 + i) % 5]);
    ring.opened(next.back());  // first[2] again: round the ring
    EXPECT_EQ(ring.pass().front(), first[3]);
    ring.opened(Endpoint{"unknown", 9});  // changes nothing
    EXPECT_EQ(ring.pass().front(), first[3]);
}

// What the health check names: each node's last error, in turn, until that
// node opens a connection again.
TEST(EndpointRing, EachNodeKeepsItsLastErrorUntilItOpens) {
    EndpointRing ring(five(), 7);
    const auto order = ring.pass();
    EXPECT_EQ(ring.errors(), "");
    ring.failed(order[1].text(), "refused");
    ring.failed(order[0].text(), "timed out");
    ring.failed(order[1].text(), "404 NOT_FOUND");
    ring.failed("unknown:1", "ignored");
    EXPECT_EQ(ring.errors(),
              fmt::format("{}: timed out; {}: 404 NOT_FOUND", order[0].text(), order[1].text()));
    ring.opened(order[0]);  // the turn moves on, and order[0]'s error goes
    EXPECT_EQ(ring.errors(), fmt::format("{}: 404 NOT_FOUND", order[1].text()));
}

TEST(EndpointRing, AFleetSpreadsItsFirstChoiceOverTheNodes) {
    std::set<std::uint16_t> firsts;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        firsts.insert(EndpointRing(five(), seed).pass().front().port);
    }
    EXPECT_EQ(firsts.size(), 5u);
}

TEST(EndpointRing, AnIpv6NodeIsShownInBrackets) {
    EXPECT_EQ((Endpoint{"fd00::2", 5671}.text()), "[fd00::2]:5671");
    EXPECT_EQ((Endpoint{"broker", 5672}.text()), "broker:5672");
}

TEST(Reconnect, WaitsAreExactWithoutJitterAndWithinItWithIt) {
    using std::chrono::milliseconds;
    EXPECT_EQ(backoff_wait(milliseconds(1000), 4, 0, 0.99), milliseconds(4000));
    EXPECT_EQ(backoff_wait(milliseconds(1000), 4, 0.2, 0.0), milliseconds(3200));
    EXPECT_EQ(backoff_wait(milliseconds(1000), 4, 0.2, 0.5), milliseconds(4000));
    EXPECT_LE(backoff_wait(milliseconds(1000), 30, 0.2, 0.999999), milliseconds(36000));
}

}  // namespace
}  // namespace quarn::amqp
