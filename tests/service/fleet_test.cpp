// Several daemons on one broker: each with a queue pair of its own serves
// only its own requests, and a job on one is unknown to the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "built.hpp"
#include "digest.hpp"
#include "http_server.hpp"
#include "service_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs two service processes against one shared broker, the fixture's and a Daemon in its own
// directory, and tells them apart by the queue names given in DISPATCH_QUEUE and EVENT_QUEUE. The
// test empties the four queues, waits until both processes log that they consume, gives a an image
// job and then asks both for their jobs. Replies are read with next, which takes one message at a
// time, so the reads must follow the order in which events are sent.
constexpr const char* kFleetJob = "0b7e6a52-3c1d-4f8e-9a2b-6d5c4b3a2f10";
constexpr const char* kStatusA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kStatusB = "00000000-0000-4000-8000-00000000000b";

// A second daemon beside the fixture's, with its own directory.
struct Daemon {
    // Declared before process, so it is destroyed after it: the directory outlasts the child that
    // works and logs in it.
    test::TempDir dir;
    std::unique_ptr<test::ChildProcess> process;

    Daemon(const test::ChildProcess::Env& extra) {
        // The shared node's settings come first and extra is laid over them, so an entry there
        // replaces a default of the same name.
        auto env = test::RabbitNode::shared().service_env(dir.path(), "debug");
        for (const auto& [k, v] : extra) env[k] = v;
        process = std::make_unique<test::ChildProcess>(
            test::built("QP_SERVICE_BIN", QP_SERVICE_BIN), std::vector<std::string>{}, env,
            dir.path(), dir.path());
    }
    ~Daemon() {
        // The members go only after this body, so the daemon gets up to 60 s to stop while its
        // directory still exists.
        process->signal(SIGTERM);
        process->wait(60s);
    }
    bool logged(const std::string& message) const {
        for (const auto& r : test::json_log(dir.path() / "logs")) {
            if (r.value("message", "") == message) return true;
        }
        return false;
    }
};

class Fleet : public test::ServiceFixture {
  protected:
    // The next message on `queue` (nullopt after 20 s).
    std::optional<tools::Message> next(const std::string& queue) {
        // 200 tries of 100 ms make up the 20 s.
        for (int i = 0; i < 200; ++i) {
            auto got = client_->take(queue, 1, 100ms);
            if (!got.empty()) return got[0];
        }
        return std::nullopt;
    }
    test::HttpServer http_;
};

TEST_F(Fleet, TwoDaemonsOnOneBrokerEachServeTheirOwnQueues) {
    // Purged before either daemon starts, or an event left by an earlier run would be read as this
    // run's answer.
    for (const char* queue : {"dispatch.a", "event.a", "dispatch.b", "event.b"}) {
        client_->declare(queue);
        client_->purge(queue);
    }
    start_service_without_broker({{"DISPATCH_QUEUE", "dispatch.a"}, {"EVENT_QUEUE", "event.a"}});
    // A local, so its destructor stops the process even when an ASSERT leaves the test early.
    Daemon b({{"DISPATCH_QUEUE", "dispatch.b"}, {"EVENT_QUEUE", "event.b"}});
    ASSERT_TRUE(test::eventually(
        [&] {
            return logged("consuming dispatch.a on vhost pellofin_vhost") &&
                   b.logged("consuming dispatch.b on vhost pellofin_vhost");
        },
        20s));
    EXPECT_TRUE(test::eventually(
        [&] {
            for (const auto& r : log_records()) {
                if (r.value("message", "").find("queues=dispatch.a/event.a") != std::string::npos)
                    return true;
            }
            return false;
        },
        5s));

    const std::string image = test::random_bytes(1 << 20);
    http_.serve("/disk.zfs", image);
    client_->publish(
        "dispatch.a",
        body("image-fetch", kFleetJob,
             R"({"job_epoch":1,"image":{"url":")" + http_.url("/disk.zfs") + R"(","sha256":")" +
                 test::sha256_hex(image) + R"(","size":)" + std::to_string(image.size()) + "}}"));
    // Acceptance comes first, then readiness. Both must be taken here, or the status reply read
    // from event.a further down would be one of them.
    const auto accepted = next("event.a");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->correlation_id, kFleetJob);
    EXPECT_THAT(accepted->body, HasSubstr(R"("accepted":true)"));
    const auto ready = next("event.a");
    ASSERT_TRUE(ready);
    EXPECT_THAT(ready->body, HasSubstr(R"("state":"ready")"));

    // The job is a's alone.
    const std::string status;  // every job the daemon holds
    client_->publish("dispatch.b", body("image-distribute-status", kStatusB, status));
    const auto from_b = next("event.b");
    ASSERT_TRUE(from_b);
    EXPECT_EQ(from_b->correlation_id, kStatusB);
    EXPECT_THAT(from_b->body, HasSubstr(R"("jobs":[])"));
    client_->publish("dispatch.a", body("image-distribute-status", kStatusA, status));
    const auto from_a = next("event.a");
    ASSERT_TRUE(from_a);
    EXPECT_EQ(from_a->correlation_id, kStatusA);
    // The job was neither finished nor aborted, so a still lists it, and b's empty list cannot be
    // explained by the job having ended.
    EXPECT_THAT(from_a->body, HasSubstr(kFleetJob));

    // Nothing went to the default queues.
    EXPECT_TRUE(client_->take("event", 1, 200ms).empty());
    EXPECT_TRUE(client_->take("event.b", 1, 200ms).empty());
}

}  // namespace
}  // namespace quarn
