// The service against a three-node cluster with quorum queues, given every
// node: the node it consumes from is killed while jobs run, and it goes on
// through the others with no job lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cluster.hpp"
#include "digest.hpp"
#include "http_server.hpp"
#include "requests.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"

namespace quarn::test {
namespace {

// Puts a three-node cluster under the service fixture. The service is given all the nodes, while
// the test's client talks to one chosen node.
class ClusterService : public ServiceFixture {
  protected:
    // Overrides the base SetUp without calling it, so the spool directory is created here.
    void SetUp() override {
        cluster_ = std::make_unique<RabbitCluster>(3);
        std::filesystem::create_directories(spool());
    }
    void TearDown() override {
        ServiceFixture::TearDown();
        // The client goes before the cluster it is connected to.
        client_.reset();
        cluster_.reset();
    }

    // Also used to replace a client whose connection has broken; the old one is dropped by the
    // assignment.
    void connect_client(std::size_t node) {
        client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", cluster_->node(node).port(),
                                                      cluster_->user(), cluster_->password());
    }

    // Takes node 0's environment as a base, then overwrites the host with the list of all nodes,
    // along with the user and password. Returns once the service has logged its first consume.
    void start_on_cluster() {
        ChildProcess::Env env = cluster_->node(0).service_env(dir_.path(), "debug");
        env["AMQP_HOST"] = cluster_->hosts();
        env["AMQP_USER"] = cluster_->user();
        env["AMQP_PASSWORD"] = cluster_->password();
        service_ = std::make_unique<ChildProcess>(built("QP_SERVICE_BIN", QP_SERVICE_BIN),
                                                  std::vector<std::string>{}, env, dir_.path(),
                                                  dir_.path());
        ASSERT_TRUE(eventually([&] { return consumed_times() == 1; }, 30s));
    }

    // Counts log lines, so the number grows with each reconnect: 1 after the start, 2 after a
    // failover.
    std::size_t consumed_times() const {
        return logged_count("consuming dispatch on vhost pellofin_vhost");
    }

    // The node of the last connection the service opened.
    std::size_t serving_node() const {
        std::string last;
        for (const auto& r : log_records()) {
            const std::string message = r.value("message", "");
            // Later matches overwrite earlier ones, so the newest connection wins.
            if (message.starts_with("connected to the broker node at ")) last = message;
        }
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            // The colon keeps one port from matching the tail of another: ":5672" does not match
            // an address ending in ":15672".
            std::string port = ":";
            port += std::to_string(cluster_->node(i).port());
            if (last.ends_with(port)) return i;
        }
        ADD_FAILURE() << "no connection named a node: " << last;
        // The failure is already recorded; the value merely lets the test go on.
        return 0;
    }

    std::unique_ptr<RabbitCluster> cluster_;
};

TEST_F(ClusterService, TheNodeItConsumesFromDiesAndNoJobIsLost) {
    start_on_cluster();
    const std::size_t first = serving_node();
    // The next node round, so the client is not on the one about to be killed: from node 2 of
    // three it wraps to node 0.
    connect_client((first + 1) % cluster_->size());
    const std::string image = random_bytes(1 << 20);
    HttpServer http;
    // The image is held back until release(), so no download can finish before the node is killed.
    http.hold("/disk.zfs", image, 4096);
    TcpReceiver pool;
    constexpr int kJobs = 10;
    std::vector<std::string> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(numbered_id("c1a5e000", i));
        EXPECT_THAT(call("image-fetch", jobs.back(),
                         fetch_params(http.url("/disk.zfs"), sha256_hex(image), image.size())),
                    ::testing::HasSubstr("\"accepted\":true"));
    }
    // Every download under way, then the node goes.
    ASSERT_TRUE(eventually([&] { return http.requests() == kJobs; }, 20s));
    cluster_->node(first).kill();
    // A second consume line means the service has reconnected and is taking requests again.
    ASSERT_TRUE(eventually([&] { return consumed_times() == 2; }, 60s)) << "never consumed again";
    EXPECT_NE(serving_node(), first);
    http.release("/disk.zfs");

    // Requests reach it again once the queues have their leaders; until
    // then the test's own client may see its channel closed.
    const std::size_t client_node = (first + 1) % cluster_->size();
    int polls = 0;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                // Each poll has a fresh id, so a repeated attempt is not the same request twice.
                send(body("image-distribute-status", numbered_id("5fa70000", ++polls), ""));
                return next_response(10s).has_value();
            } catch (const std::exception&) {
                // The failed client is replaced on the same surviving node before the next
                // attempt.
                connect_client(client_node);
                return false;
            }
        },
        90s));
    while (next_response(1s)) {
    }  // a late answer to an earlier poll would pair with the next request

    // The jobs were accepted before the kill; naming a pool and finishing them now shows the
    // service still knows all ten.
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_THAT(call("image-distribute", numbered_id("d157e000", i),
                         target(jobs[i], "p", "127.0.0.1", pool.port(), 60)),
                    ::testing::HasSubstr("\"accepted\":true"));
        EXPECT_THAT(
            call("image-distribute-finish", numbered_id("f1a1e000", i), rpc_id_param(jobs[i])),
            ::testing::HasSubstr("\"finishing\":true"));
    }
    // States are collected in a list per job, so a repeated terminal event shows up as a second
    // entry.
    std::map<std::string, std::vector<std::string>> terminal;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& e : events(1, 1s)) {
                const auto event = nlohmann::json::parse(e.body);
                // Terminal events carry "pools", the results of all pools; other events are passed
                // over.
                if (event.contains("pools")) {
                    terminal[event["rpc_id"]].push_back(event["state"].get<std::string>());
                }
            }
            // Counts distinct jobs, so a duplicate for one cannot stand in for another that is
            // missing.
            return terminal.size() == kJobs;
        },
        60s));
    std::this_thread::sleep_for(1s);  // a second terminal event would come by now
    for (const auto& e : events(0, 1s)) {
        const auto event = nlohmann::json::parse(e.body);
        if (event.contains("pools")) terminal[event["rpc_id"]].push_back(event["state"]);
    }
    for (const auto& job : jobs) {
        // Exactly one terminal event per job, and it is a completion.
        EXPECT_EQ(terminal[job], std::vector<std::string>{"completed"}) << job;
    }
    // The pool must have received ten full copies of the image, one from each job.
    EXPECT_EQ(pool.wait_for(kJobs, 10s), std::vector<std::string>(kJobs, image));
    // With the jobs over, their downloaded files must leave the spool; this may lag behind the
    // last event.
    EXPECT_TRUE(eventually([&] { return spool_files() == 0; }, 10s));
}

}  // namespace
}  // namespace quarn::test
