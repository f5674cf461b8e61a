// The service under faults: a broker that is down or goes away, many jobs
// stopped by SIGTERM, and jobs that fail in every way a download or a stream
// can, with nothing left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "digest.hpp"
#include "http_server.hpp"
#include "ports.hpp"
#include "requests.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"
#include "tmpfs_mount.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Mode = test::TcpReceiver::Mode;

using test::fetch_params;
using test::messages;
using test::rpc_id_param;
using test::target;

std::string job_id(int i) {
    return test::numbered_id("10000000", i);
}

// Terminal events (those with a "pools" member) by job.
std::map<std::string, std::vector<nlohmann::json>> terminals(
    const std::vector<tools::Message>& events) {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const auto& m : events) {
        auto event = nlohmann::json::parse(m.body);
        EXPECT_EQ(m.correlation_id, event["rpc_id"].get<std::string>());
        if (event.contains("pools")) out[event["rpc_id"]].push_back(std::move(event));
    }
    return out;
}

// The service's open descriptors: its broker connections (which come and go
// with the pool) apart from every other socket and every other descriptor.
struct Descriptors {
    std::size_t broker = 0;
    std::size_t sockets = 0;
    std::size_t others = 0;
};

// Socket inode to remote port, from the kernel's TCP tables.
std::map<std::string, unsigned> remote_ports() {
    std::map<std::string, unsigned> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(test::read_file(table));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            out[inode] = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
        }
    }
    return out;
}

Descriptors descriptors_of(pid_t pid, unsigned broker_port) {
    Descriptors d;
    const auto ports = remote_ports();
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!link.starts_with("socket:[")) {
            ++d.others;
            continue;
        }
        const auto inode = link.substr(8, link.size() - 9);
        const auto it = ports.find(inode);
        (it != ports.end() && it->second == broker_port ? d.broker : d.sockets) += 1;
    }
    return d;
}

std::vector<double> warn_times(const std::vector<nlohmann::json>& records,
                               const std::string& prefix) {
    std::vector<double> out;
    for (const auto& r : records) {
        if (r.value("message", "").starts_with(prefix)) {
            const std::string ts = r["timestamp"];  // ...THH:MM:SS.ffffffZ
            out.push_back(std::stod(ts.substr(11, 2)) * 3600 + std::stod(ts.substr(14, 2)) * 60 +
                          std::stod(ts.substr(17, 9)));
        }
    }
    return out;
}

class Faults : public test::ServiceFixture {
  protected:
    void TearDown() override {
        node().start();  // a test that stopped the node leaves it running
        ServiceFixture::TearDown();
    }
    test::HttpServer http_;
};

TEST_F(Faults, JobsThatFailLeaveNothingBehind) {
    start_service();
    // The download engine opens what it keeps for the life of the process
    // (a wake-up pipe per transfer thread) with the first download.
    http_.serve("/warm.zfs", "warm");
    call("image-fetch", job_id(90),
         fetch_params(http_.url("/warm.zfs"), test::sha256_hex("warm"), 4));
    ASSERT_EQ(events(1).size(), 1u);
    call("image-distribute-finish", job_id(91), rpc_id_param(job_id(90)));
    ASSERT_EQ(events(1).size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    const bool have_proc = std::filesystem::exists("/proc/self/fd");
    const Descriptors before =
        have_proc ? descriptors_of(service_->pid(), node().port()) : Descriptors{};

    // Larger than what the socket buffers of a receiver that never reads take.
    const std::string image = test::random_bytes(32 << 20);
    const std::string sha = test::sha256_hex(image);
    http_.cut_after("/cut.zfs", image, 100000);
    http_.serve("/good.zfs", image);
    test::TcpReceiver stuck(Mode::NeverRead);

    const std::string cut = job_id(1), huge = job_id(2), streams = job_id(3);
    call("image-fetch", cut, fetch_params(http_.url("/cut.zfs"), sha, image.size()));
    call("image-fetch", huge,
         fetch_params(http_.url("/good.zfs"), sha, std::uint64_t{1} << 60));  // no room for it
    call("image-fetch", streams, fetch_params(http_.url("/good.zfs"), sha, image.size()));
    ASSERT_TRUE(test::eventually(
        [&] {
            return call("image-distribute-status", job_id(99), "").find(R"("state":"ready")") !=
                   std::string::npos;
        },
        20s));
    call("image-distribute", job_id(4), target(streams, "stuck", "127.0.0.1", stuck.port(), 1));
    call("image-distribute", job_id(5),
         target(streams, "nowhere", "pool.invalid", 9, 5));  // does not resolve
    call("image-distribute-finish", job_id(6), rpc_id_param(streams));

    // Ready, two pool results and three terminals.
    const auto ended = terminals(events(6));
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended.at(cut).at(0)["reason"], "download_fail");
    EXPECT_EQ(ended.at(huge).at(0)["reason"], "disk_guard");
    EXPECT_EQ(ended.at(streams).at(0)["state"], "completed");
    EXPECT_EQ(ended.at(streams).at(0)["pools"],
              nlohmann::json({{"nowhere", "failed"}, {"stuck", "failed"}}));

    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    // The terminal event goes out just before the job leaves the registry.
    const std::string no_jobs =
        R"({"jsonrpc":"2.0","id":")" + job_id(98) + R"(","result":{"code":1,"data":{"jobs":[]}}})";
    EXPECT_TRUE(test::eventually(
        [&] { return call("image-distribute-status", job_id(98), "") == no_jobs; }, 5s));
    if (!have_proc) {
        std::cout << "descriptor count not checked: it is read from Linux's /proc\n";
        return;
    }
    const Descriptors after = descriptors_of(service_->pid(), node().port());
    EXPECT_EQ(after.others, before.others);
    EXPECT_EQ(after.sockets, before.sockets);
    EXPECT_LE(after.broker, 4u);  // at most the pool's connections
}

TEST_F(Faults, SigtermWithTwentyJobsInEveryPhase) {
    start_service();
    const std::string image = test::random_bytes(16 << 20);
    const std::string sha = test::sha256_hex(image);
    http_.stall_after("/stalled.zfs", image, 4096);
    http_.serve("/image.zfs", image);
    test::TcpReceiver stuck(Mode::NeverRead);

    std::set<std::string> jobs;
    for (int i = 0; i < 20; ++i) {
        const std::string id = job_id(i);
        jobs.insert(id);
        const std::string path = i < 7 ? "/stalled.zfs" : "/image.zfs";
        ASSERT_THAT(call("image-fetch", id, fetch_params(http_.url(path), sha, image.size())),
                    ::testing::HasSubstr("accepted"));
    }
    // Jobs 7-19 become ready; 13-19 then stream into a receiver that never reads.
    std::vector<tools::Message> seen = events(13);
    for (int i = 13; i < 20; ++i) {
        call("image-distribute", job_id(100 + i),
             target(job_id(i), "stuck", "127.0.0.1", stuck.port(), 600));
    }
    ASSERT_TRUE(test::eventually([&] { return stuck.accepted() == 7; }, 20s));

    const auto status = stop_service();
    ASSERT_TRUE(status && status->code) << "did not exit within 60 s";
    EXPECT_EQ(*status->code, 0);
    // Streams watch the token themselves, so some may report "aborted" pool
    // results before their terminal: collect until every job has ended.
    test::eventually(
        [&] {
            for (auto& m : events(1, 100ms)) seen.push_back(std::move(m));
            return terminals(seen).size() == jobs.size();
        },
        10s);
    const auto ended = terminals(seen);
    EXPECT_EQ(ended.size(), jobs.size());
    for (const auto& id : jobs) {
        ASSERT_EQ(ended.count(id), 1u) << id;
        ASSERT_EQ(ended.at(id).size(), 1u) << id;
        EXPECT_EQ(ended.at(id)[0]["state"], "aborted");
        EXPECT_EQ(ended.at(id)[0]["reason"], "shutdown");
    }
    EXPECT_EQ(spool_files(), 0u);
    EXPECT_FALSE(logged("shutdown drain timed out; some terminals may be lost"));
}

TEST_F(Faults, BrokerDownAtStartThenUp) {
    node().stop();
    start_service_without_broker();
    ASSERT_TRUE(test::eventually(
        [&] { return warn_times(log_records(), "dispatch consumer error: ").size() >= 4; }, 30s));
    const auto times = warn_times(log_records(), "dispatch consumer error: ");
    // Back-off 1, 2, 4 s between the attempts (plus each failed connect).
    for (std::size_t i = 1; i < 4; ++i) {
        const double expected = static_cast<double>(1u << (i - 1));
        EXPECT_NEAR(times[i] - times[i - 1], expected, 0.5) << "gap " << i;
    }
    node().start();
    client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", node().port(), node().user(),
                                                  node().password());
    ASSERT_TRUE(test::eventually(
        [&] { return logged("consuming dispatch on vhost pellofin_vhost"); }, 40s));
    EXPECT_THAT(call("image-distribute-status", job_id(1), ""),
                ::testing::HasSubstr("\"jobs\":[]"));
}

// A list of nodes whose first ones are down or silent: the service reaches
// the live one within one attempt, with no back-off, and says which node it
// connected to; with every node down each one's error is named.
TEST_F(Faults, AListOfNodesIsTriedBackToBack) {
    const std::string dead = "127.0.0.1:" + std::to_string(test::free_port());
    const std::string live = "127.0.0.1:" + std::to_string(node().port());
    start_service(
        {{"AMQP_HOST", dead + ", [::1]:" + std::to_string(test::free_port()) + "," + live}});
    EXPECT_TRUE(logged("connected to the broker node at " + live));
    EXPECT_TRUE(warn_times(log_records(), "dispatch consumer error: ").empty());
    EXPECT_THAT(call("image-distribute-status", job_id(1), ""),
                ::testing::HasSubstr("\"jobs\":[]"));
    stop_service();

    start_service_without_broker({{"AMQP_HOST", dead + "," + dead}});
    ASSERT_TRUE(test::eventually(
        [&] { return !warn_times(log_records(), "dispatch consumer error: ").empty(); }, 30s));
    bool named = false;
    for (const auto& r : log_records()) {
        const std::string message = r.value("message", "");
        named |= message.starts_with("dispatch consumer error: ") &&
                 message.find(dead + ": ") != message.rfind(dead + ": ");
    }
    EXPECT_TRUE(named) << "each node's error in the one attempt's";
}

// A node that lets the service in but has no queues (one outside the
// cluster, or reset): consuming there fails, and the service goes on to
// the next node in the same pass instead of staying on that connection.
TEST_F(Faults, ANodeWithoutTheQueuesIsLeftForTheNext) {
    test::RabbitNode::Membership own{test::free_port(), "QUARNLONE" + std::to_string(::getpid())};
    auto lone = test::RabbitNode::member(own);
    ASSERT_EQ(lone->ctl("add_vhost pellofin_vhost"), 0);
    ASSERT_EQ(lone->ctl("add_user " + node().user() + " " + node().password()), 0);
    ASSERT_EQ(lone->ctl("set_permissions -p pellofin_vhost " + node().user() + " '.*' '.*' '.*'"),
              0);
    const std::string lone_at = "127.0.0.1:" + std::to_string(lone->port());
    const std::string live = "127.0.0.1:" + std::to_string(node().port());
    // The list is shuffled once per process: start until the lone node came first.
    bool lone_first = false;
    // The first connection each start opened, found among the records after
    // those of the starts before it.
    const auto first_connection = [&](std::size_t after) -> std::optional<std::string> {
        const auto records = log_records();
        for (std::size_t i = after; i < records.size(); ++i) {
            const std::string message = records[i].value("message", "");
            if (message.starts_with("connected to the broker node at ")) return message;
        }
        return std::nullopt;
    };
    std::size_t before = 0;
    for (int attempt = 0; attempt < 12 && !lone_first; ++attempt) {
        if (service_) stop_service();
        before = log_records().size();
        start_service_without_broker({{"AMQP_HOST", lone_at + "," + live}});
        ASSERT_TRUE(test::eventually([&] { return first_connection(before).has_value(); }, 10s));
        lone_first = first_connection(before)->ends_with(lone_at);
    }
    ASSERT_TRUE(lone_first) << "the lone node never came first in 12 starts";
    ASSERT_TRUE(
        test::eventually([&] { return logged("consuming dispatch on vhost pellofin_vhost"); }, 5s))
        << "stayed on the node without the queues";
    EXPECT_TRUE(logged("connected to the broker node at " + live));
    EXPECT_TRUE(warn_times(log_records(), "dispatch consumer error: ").empty())
        << "a back-off before the next node";
    EXPECT_THAT(call("image-distribute-status", job_id(1), ""),
                ::testing::HasSubstr("\"jobs\":[]"));
    stop_service();
    lone->stop();
    std::system(("epmd -port " + std::to_string(own.epmd_port) + " -kill >/dev/null 2>&1").c_str());
}

// A port that accepts and never speaks (a hung broker, a wrong service on
// the port): the handshake deadline ends each attempt, and the consumer
// backs off and tries again.
TEST_F(Faults, ABrokerPortThatAcceptsAndStaysSilent) {
    test::TcpReceiver silent(Mode::NeverRead);
    start_service_without_broker({{"AMQP_PORT", std::to_string(silent.port())}});
    // The first attempt ends at the deadline; a second one follows the back-off.
    ASSERT_TRUE(test::eventually(
        [&] {
            return silent.accepted() >= 2 &&
                   !warn_times(log_records(), "dispatch consumer error: ").empty();
        },
        75s));
    bool timed_out = false;
    for (const auto& r : log_records()) {
        const std::string message = r.value("message", "");
        timed_out |=
            message.starts_with("dispatch consumer error: ") &&
            message.find("AMQP connection open error: no connection.open-ok within 30 s") !=
                std::string::npos;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(logged("consuming dispatch on vhost pellofin_vhost"));
}

TEST_F(Faults, EventsDuringALongOutageAreGivenUpAndLaterOnesStillGo) {
    start_service();
    test::TcpReceiver stuck(Mode::NeverRead);
    const std::string image = test::random_bytes(8 << 20);
    http_.serve("/image.zfs", image);
    const std::string job = job_id(1);
    call("image-fetch", job,
         fetch_params(http_.url("/image.zfs"), test::sha256_hex(image), image.size()));
    ASSERT_EQ(events(1).size(), 1u);  // ready
    call("image-distribute", job_id(2), target(job, "stuck", "127.0.0.1", stuck.port(), 2));
    call("image-distribute-finish", job_id(3), rpc_id_param(job));

    // The stream times out after 2 s with the broker gone: the pool event and
    // the terminal each get three attempts, then are given up.
    node().stop();
    ASSERT_TRUE(test::eventually(
        [&] {
            return warn_times(log_records(), "giving up publishing event (correlation_id=" + job)
                       .size() >= 2;
        },
        60s));
    EXPECT_EQ(warn_times(log_records(), "publish event attempt ").size(), 6u);

    node().start();
    client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", node().port(), node().user(),
                                                  node().password());
    ASSERT_TRUE(test::eventually(
        [&] { return logged_count("consuming dispatch on vhost pellofin_vhost") >= 2; }, 60s));
    const std::string later = job_id(4);
    EXPECT_THAT(call("image-fetch", later,
                     fetch_params(http_.url("/image.zfs"), test::sha256_hex(image), image.size())),
                ::testing::HasSubstr("accepted"));
    const auto ready = events(1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].correlation_id, later);
}

TEST_F(Faults, BrokerRestartWhileAJobStreams) {
    start_service();
    const std::string image = test::random_bytes(16 << 20);
    http_.serve("/image.zfs", image);
    test::TcpReceiver gated(Mode::Gated);
    const std::string job = job_id(1);
    call("image-fetch", job,
         fetch_params(http_.url("/image.zfs"), test::sha256_hex(image), image.size()));
    ASSERT_EQ(events(1).size(), 1u);  // ready
    call("image-distribute", job_id(2), target(job, "gated", "127.0.0.1", gated.port(), 120));
    call("image-distribute-finish", job_id(3), rpc_id_param(job));
    ASSERT_TRUE(test::eventually([&] { return gated.accepted() == 1; }, 10s));

    // The broker goes and comes back while the stream is held up; the
    // stream then ends, and its events go out on a new connection.
    node().stop();
    node().start();
    client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", node().port(), node().user(),
                                                  node().password());
    gated.release();
    EXPECT_EQ(gated.wait_for(1, 30s), std::vector<std::string>{image});
    const auto after = events(2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].body,
              R"({"rpc_id":")" + job + R"(","job_epoch":1,"pool":"gated","state":"done"})");
    EXPECT_EQ(after[1].body,
              R"({"rpc_id":")" + job +
                  R"(","job_epoch":1,"state":"completed","pools":{"gated":"done"}})");
    EXPECT_TRUE(logged("dispatch consumer stream closed; reconnecting"));
    ASSERT_TRUE(test::eventually(
        [&] { return logged_count("consuming dispatch on vhost pellofin_vhost") >= 2; }, 30s));
    EXPECT_THAT(call("image-distribute-status", job_id(4), ""),
                ::testing::HasSubstr("\"jobs\":[]"));
}

// A spool on a 1 MiB file system and an image that announces less than it
// sends: the guard lets it in, the disk runs full mid-download.
TEST_F(Faults, FullSpoolFileSystemFailsTheJobAndLeavesNothing) {
    const test::TmpfsMount small(spool().string(), "1m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";

    start_service();
    // Within the margin a body may run past its announced size (1 MiB here,
    // with no free-space gap), but past what the file system holds.
    const std::string image = test::random_bytes(1280 << 10);
    http_.serve("/big.zfs", image);
    const std::string job = job_id(1);
    call("image-fetch", job,
         fetch_params(http_.url("/big.zfs"), test::sha256_hex(image), 512 << 10));
    const auto ended = terminals(events(1));
    ASSERT_EQ(ended.count(job), 1u);
    const auto& event = ended.at(job).at(0);
    EXPECT_EQ(event["state"], "failed");
    EXPECT_EQ(event["reason"], "download_fail");
    EXPECT_THAT(event["error"].get<std::string>(), ::testing::HasSubstr("No space left on device"));
    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    stop_service();
}

}  // namespace
}  // namespace quarn
