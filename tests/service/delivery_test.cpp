// AMQP_DELIVERY=at-least-once against the throwaway node: requests delivered
// again get the first answer and start nothing twice, cuts of the service's
// connection lose no request, and an outage of the broker loses no event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "digest.hpp"
#include "http_server.hpp"
#include "requests.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"
#include "tcp_relay.hpp"

namespace quarn::test {
namespace {

// What came back on "event": each request's responses, and each job's
// events with their copies counted as one (an event published again after
// a lost confirm is the same event).
struct Replies {
    std::map<std::string, std::vector<std::string>> responses;
    std::map<std::string, std::set<std::string>> events;

    void add(const tools::Message& m) {
        const auto json = nlohmann::json::parse(m.body);
        if (json.contains("jsonrpc")) {
            responses[m.correlation_id].push_back(m.body);
        } else {
            events[json["rpc_id"]].insert(m.body);
        }
    }
    // The distinct events of `job` that have `key`.
    std::vector<nlohmann::json> of(const std::string& job, const std::string& key) const {
        std::vector<nlohmann::json> out;
        if (const auto it = events.find(job); it != events.end()) {
            for (const auto& body : it->second) {
                auto json = nlohmann::json::parse(body);
                if (json.contains(key)) out.push_back(std::move(json));
            }
        }
        return out;
    }
};

class AtLeastOnce : public ServiceFixture {
  protected:
    void TearDown() override {
        node().start();  // a test that stopped the node leaves it running
        ServiceFixture::TearDown();
    }

    ChildProcess::Env at_least_once(unsigned short port) const {
        return {{"AMQP_DELIVERY", "at-least-once"}, {"AMQP_PORT", std::to_string(port)}};
    }

    // Reads "event" until `done` holds or `limit` passes.
    bool read_until(Replies& replies, const std::function<bool()>& done,
                    std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            for (const auto& m : client_->take("event", 64, 100ms)) replies.add(m);
        }
        return true;
    }

    bool answered(const Replies& replies, const std::vector<std::string>& ids) const {
        for (const auto& id : ids) {
            if (!replies.responses.contains(id)) return false;
        }
        return true;
    }

    std::size_t consumed_times() const {
        return logged_count("consuming dispatch on vhost pellofin_vhost");
    }
};

// The same request twice, as after a lost acknowledgement or a dispatcher
// that sent it again: the same response twice, and one job.
TEST_F(AtLeastOnce, ARequestDeliveredAgainGetsTheFirstResponseAndStartsNothing) {
    start_service(at_least_once(node().port()));
    HttpServer http;
    const std::string image = random_bytes(64 << 10);
    http.serve("/disk.zfs", image);
    const std::string job = numbered_id("a1ea0000", 1);
    const std::string fetch = body(
        "image-fetch", job, fetch_params(http.url("/disk.zfs"), sha256_hex(image), image.size()));
    send(fetch);
    send(fetch);
    Replies replies;
    ASSERT_TRUE(read_until(
        replies,
        [&] { return replies.responses[job].size() == 2 && replies.of(job, "state").size() == 1; },
        20s));
    EXPECT_EQ(replies.responses[job][0], replies.responses[job][1]);
    EXPECT_THAT(replies.responses[job][0], ::testing::HasSubstr("\"accepted\":true"));
    const std::string finish =
        body("image-distribute-finish", numbered_id("f1a10000", 1), rpc_id_param(job));
    send(finish);
    send(finish);
    ASSERT_TRUE(read_until(
        replies, [&] { return replies.of(job, "pools").size() == 1; }, 20s));
    std::this_thread::sleep_for(500ms);  // a second job's events would come by now
    for (const auto& m : client_->take("event", 64, 200ms)) replies.add(m);
    EXPECT_EQ(http.requests(), 1);
    EXPECT_EQ(replies.of(job, "state").size(), 2u) << "ready and completed, once each";
    EXPECT_EQ(replies.responses[numbered_id("f1a10000", 1)].size(), 2u);
    EXPECT_TRUE(eventually([&] { return spool_files() == 0; }, 10s));
}

// Jobs arrive while the service's connection is cut ten times: every
// request is answered, every job runs once to "completed" with both pools
// holding the whole image, and nothing stays in the spool.
TEST_F(AtLeastOnce, TenCutsOfTheConnectionLoseNoRequest) {
    TcpRelay relay(node().port());
    start_service(at_least_once(relay.port()));
    HttpServer http;
    const std::string image = random_bytes(64 << 10);
    http.serve("/disk.zfs", image);
    TcpReceiver pool_a;
    TcpReceiver pool_b;
    constexpr int kRounds = 5;
    constexpr int kPerRound = 6;
    std::vector<std::string> jobs;
    std::vector<std::string> requests;
    Replies replies;
    std::size_t cuts = 0;
    // Each round's requests go out at once, and the cut follows while the
    // broker is still delivering them.
    const auto cut_and_wait = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * cuts));
        if (relay.cut() > 0) ++cuts;
        ASSERT_TRUE(eventually([&] { return consumed_times() == cuts + 1; }, 20s))
            << "not consuming again after cut " << cuts;
    };
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            jobs.push_back(numbered_id("c0700000", round * kPerRound + i));
            requests.push_back(jobs.back());
            send(body("image-fetch", jobs.back(),
                      fetch_params(http.url("/disk.zfs"), sha256_hex(image), image.size())));
        }
        cut_and_wait();
    }
    ASSERT_TRUE(read_until(
        replies,
        [&] {
            return std::ranges::all_of(
                jobs, [&](const auto& j) { return !replies.of(j, "state").empty(); });
        },
        60s))
        << "a job never turned ready";
    int n = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i, ++n) {
            const std::string& job = jobs[static_cast<std::size_t>(n)];
            for (const auto* pool : {&pool_a, &pool_b}) {
                requests.push_back(numbered_id(pool == &pool_a ? "d1a00000" : "d1b00000", n));
                send(body("image-distribute", requests.back(),
                          target(job, pool == &pool_a ? "a" : "b", "127.0.0.1", pool->port(), 60)));
            }
            requests.push_back(numbered_id("f1a10000", n));
            send(body("image-distribute-finish", requests.back(), rpc_id_param(job)));
        }
        cut_and_wait();
    }
    ASSERT_EQ(cuts, 10u);
    ASSERT_TRUE(read_until(
        replies,
        [&] {
            return answered(replies, requests) && std::ranges::all_of(jobs, [&](const auto& j) {
                       return !replies.of(j, "pools").empty();
                   });
        },
        90s))
        << "a request was lost";
    for (const auto& id : requests) {
        const auto& copies = replies.responses[id];
        EXPECT_THAT(copies.front(), ::testing::Not(::testing::HasSubstr("\"error\""))) << id;
        EXPECT_THAT(copies, ::testing::Each(copies.front())) << id;
    }
    for (const auto& job : jobs) {
        const auto ends = replies.of(job, "pools");
        ASSERT_EQ(ends.size(), 1u) << job;
        EXPECT_EQ(ends[0]["state"], "completed") << job;
        EXPECT_EQ(ends[0]["pools"], (nlohmann::json{{"a", "done"}, {"b", "done"}})) << job;
    }
    EXPECT_EQ(http.requests(), static_cast<int>(jobs.size()));
    EXPECT_EQ(pool_a.wait_for(jobs.size(), 10s), std::vector<std::string>(jobs.size(), image));
    EXPECT_EQ(pool_b.wait_for(jobs.size(), 10s), std::vector<std::string>(jobs.size(), image));
    EXPECT_TRUE(eventually([&] { return spool_files() == 0; }, 10s));
}

// The broker away for 30 s while a job streams and ends: its pool result
// and terminal event wait for it, and arrive once it is back.
TEST_F(AtLeastOnce, AThirtySecondOutageLosesNoEvent) {
    start_service(at_least_once(node().port()));
    HttpServer http;
    // Far more than the socket buffers take: the stream waits for the pool.
    const std::string image = random_bytes(32 << 20);
    http.serve("/disk.zfs", image);
    TcpReceiver pool(TcpReceiver::Mode::Gated);
    const std::string job = numbered_id("0a7a0000", 1);
    EXPECT_THAT(call("image-fetch", job,
                     fetch_params(http.url("/disk.zfs"), sha256_hex(image), image.size())),
                ::testing::HasSubstr("\"accepted\":true"));
    ASSERT_EQ(events(1).size(), 1u);
    EXPECT_THAT(call("image-distribute", numbered_id("d1a00000", 1),
                     target(job, "a", "127.0.0.1", pool.port(), 120)),
                ::testing::HasSubstr("\"accepted\":true"));
    EXPECT_THAT(call("image-distribute-finish", numbered_id("f1a10000", 1), rpc_id_param(job)),
                ::testing::HasSubstr("\"finishing\":true"));
    ASSERT_TRUE(pool.wait_until_blocked());

    node().stop();
    const auto stopped = std::chrono::steady_clock::now();
    pool.release();
    ASSERT_EQ(pool.wait_for(1, 30s), std::vector<std::string>{image});
    std::this_thread::sleep_for(30s - (std::chrono::steady_clock::now() - stopped));
    node().start();
    client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", node().port(), node().user(),
                                                  node().password());
    Replies replies;
    ASSERT_TRUE(read_until(
        replies,
        [&] { return !replies.of(job, "pool").empty() && !replies.of(job, "pools").empty(); }, 60s))
        << "an event was lost";
    EXPECT_EQ(replies.of(job, "pool")[0]["state"], "done");
    EXPECT_EQ(replies.of(job, "pools")[0]["state"], "completed");
    EXPECT_TRUE(eventually([&] { return spool_files() == 0; }, 10s));
}

}  // namespace
}  // namespace quarn::test
