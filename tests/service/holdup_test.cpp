// The service as operators run it, in the ways a production host loses work
// or goes quiet: the broker cancels the consumer, a flood of scrapes, a name
// server that never answers, SIGHUP, a missing event queue, an endless body,
// a server that offers HTTP/2, a trickle, broker TLS settings that cannot
// work.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "digest.hpp"
#include "http_server.hpp"
#include "ports.hpp"
#include "requests.hpp"
#include "scoped_thread.hpp"
#include "scrape.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"
#include "tls_server.hpp"
#include "tmpfs_mount.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::fetch_params;
using test::rpc_id_param;
using test::target;

// Runs the service through the fixture, with its environment, launcher_ or spool prepared before
// the start, then brings on one kind of trouble and judges the outcome by events, log records, the
// health page or the exit code. In a typical job, fetch announces an image, saw_state waits for
// "ready", a distribute and finish or an abort follows, and terminal_of returns the closing event.
// Both waiters draw on the same event queue and keep what they pass over in seen_, so the order in
// which they are called matters.
std::string id(int i) {
    return test::numbered_id("21000000", i);
}

// Returns a connected descriptor that the caller must close, or -1 after closing a socket that
// could not connect. SOCK_CLOEXEC keeps these descriptors out of programs the test process
// executes.
int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool am_root() {
    return ::geteuid() == 0;
}

// A terminal event that saw_state reads goes into seen_, where terminal_of does not look. Wait for
// a job's end with terminal_of, and use saw_state for the states before it.
class HoldUp : public test::ServiceFixture {
  protected:
    // The event that ends `job` (it has "pools"), within `limit`.
    std::optional<nlohmann::json> terminal_of(const std::string& job,
                                              std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : events(1, 200ms)) {
                auto event = nlohmann::json::parse(m.body);
                if (event["rpc_id"] == job && event.contains("pools")) return event;
                // Other jobs' events and this job's earlier states are kept, so a later saw_state
                // or a scan of seen_ can still find them. The terminal event itself is returned
                // and not stored.
                seen_.push_back(std::move(event));
            }
        }
        return std::nullopt;
    }
    // The next event of `job` in `state`, within `limit`.
    bool saw_state(const std::string& job, const std::string& state,
                   std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (const auto& e : seen_) {
                if (e["rpc_id"] == job && e.value("state", "") == state) return true;
            }
            // Checked after the scan of seen_, so events fetched by the last poll are still
            // examined before giving up.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            for (const auto& m : events(1, 200ms)) seen_.push_back(nlohmann::json::parse(m.body));
        }
    }
    // Digest and size are taken from image, whatever the URL really serves. Only the acceptance is
    // checked here; the download's outcome arrives later as an event.
    void fetch(const std::string& job, const std::string& url, const std::string& image) {
        EXPECT_THAT(
            call("image-fetch", job, fetch_params(url, test::sha256_hex(image), image.size())),
            HasSubstr(R"("accepted":true)"));
    }

    std::vector<nlohmann::json> seen_;
    test::HttpServer http_;
    // Chosen before the service starts, because METRICS_LISTEN has to name the port and the test
    // has to know where to connect.
    const unsigned short metrics_port_ = test::free_port();
};

// Deleting and declaring the queue again cancels the consumer on the broker;
// it must be told, and come back on its own.
TEST_F(HoldUp, AConsumerTheBrokerCancelsIsReplaced) {
    start_service();
    client_->remove("dispatch");
    client_->declare("dispatch");
    EXPECT_TRUE(test::eventually(
        [&] { return logged("dispatch consumer stream closed; reconnecting"); }, 10s));
    // One such line comes from the first start, the second from the reconnect.
    EXPECT_TRUE(test::eventually(
        [&] { return logged_count("consuming dispatch on vhost pellofin_vhost") == 2; }, 20s));
    // A log line alone does not prove service: this request must travel through the new queue and
    // be answered.
    EXPECT_THAT(call("image-distribute-status", id(1), ""), HasSubstr(R"("result")"));
}

// A broker that stops answering while a download sends progress: the
// events it misses do not queue up one by one in front of the ready event,
// which follows the latest of them once the broker is back.
TEST_F(HoldUp, AStalledBrokerDoesNotHoldTheReadyEventBehindProgress) {
    start_service({{"PROGRESS_INTERVAL", "1"}, {"FETCH_RATE_LIMIT", "1048576"}});
    const std::string image = test::random_bytes(12 << 20);  // about 12 s at the limit
    http_.serve("/img.zfs", image);
    fetch(id(1), http_.url("/img.zfs"), image);
    ASSERT_TRUE(saw_state(id(1), "progress", 20s));
    seen_.clear();
    node().pause();
    std::this_thread::sleep_for(9s);  // nine progress intervals unpublished
    node().resume();
    ASSERT_TRUE(saw_state(id(1), "ready", 30s));
    std::size_t progress = 0;
    for (const auto& e : seen_) progress += e.value("state", "") == "progress" ? 1 : 0;
    // One caught in the broker's pause, the one kept in the queue, and those
    // of the last seconds: never the nine of the pause.
    EXPECT_LE(progress, 5u);
    EXPECT_EQ(seen_.back()["state"], "ready");
}

// Idle connections to the metrics listener, far more than the descriptors
// the service may hold, kept open (and opened again as the listener closes
// them) while a job runs.
TEST_F(HoldUp, AScrapeFloodCannotStarveTheJobsOfDescriptors) {
    constexpr std::size_t kFlood = 1100;
    rlimit ours{};
    ::getrlimit(RLIMIT_NOFILE, &ours);
    // rlim_t is signed on FreeBSD, unsigned on Linux.
    if (ours.rlim_max < static_cast<rlim_t>(kFlood + 200))
        GTEST_SKIP() << "needs " << kFlood + 200 << " descriptors";
    rlimit raised{static_cast<rlim_t>(kFlood + 200), ours.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
#if defined(__linux__)
    launcher_ = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
#else
    launcher_ = {"/usr/bin/limits", "-n", "1024"};
#endif
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(metrics_port_)}});

    std::atomic<bool> flooding{true};
    std::vector<int> held(kFlood, -1);
    {
        // Declared after the thread: stops it before the join, however the
        // block is left.
        struct Stop {
            std::atomic<bool>& flag;
            ~Stop() { flag = false; }
        };
        test::ScopedThread flood([&] {
            while (flooding) {
                for (int& fd : held) {
                    pollfd p{fd, POLLIN, 0};
                    if (fd >= 0 && ::poll(&p, 1, 0) == 0) continue;  // still held open
                    if (fd >= 0) ::close(fd);
                    fd = connect_loopback(metrics_port_);
                }
                std::this_thread::sleep_for(200ms);
            }
        });
        const Stop stop{flooding};
        std::this_thread::sleep_for(1s);
        const std::string image = test::random_bytes(1 << 20);
        http_.serve("/disk.zfs", image);
        test::TcpReceiver pool;
        fetch(id(1), http_.url("/disk.zfs"), image);
        ASSERT_TRUE(saw_state(id(1), "ready")) << "the image fetch failed during the flood";
        call("image-distribute", id(2), target(id(1), "p", "127.0.0.1", pool.port(), 30));
        call("image-distribute-finish", id(3), rpc_id_param(id(1)));
        const auto ended = terminal_of(id(1));
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["state"], "completed") << ended->dump();
    }
    for (const int fd : held) {
        if (fd >= 0) ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &ours);
    EXPECT_TRUE(test::eventually(
        [&] { return test::get(metrics_port_, "/healthz").starts_with("HTTP/1.1 200"); }, 15s));
}

// A name server that never answers: a UDP socket that reads and drops, and
// the service in a mount namespace of its own whose resolv.conf names it.
class SilentNameServer : public HoldUp {
  protected:
    void SetUp() override {
        HoldUp::SetUp();
        if (!am_root()) GTEST_SKIP() << "needs root for a private mount namespace";
        if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare(1)";
        dns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An address of this process's own: shards of this binary run side by side.
        const auto pid = static_cast<unsigned>(::getpid());
        const std::string server =
            "127.77." + std::to_string(pid / 250 % 250) + "." + std::to_string(pid % 250 + 2);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        ::inet_pton(AF_INET, server.c_str(), &addr.sin_addr);
        ASSERT_EQ(::bind(dns_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        test::write_file(dir_ / "resolv.conf",
                         "nameserver " + server + "\noptions timeout:8 attempts:1\n");
        launcher_ = {"/usr/bin/unshare",
                     "-m",
                     "--",
                     "/bin/sh",
                     "-c",
                     "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\"",
                     "sh",
                     (dir_ / "resolv.conf").string()};
    }
    void TearDown() override {
        HoldUp::TearDown();
        if (dns_ >= 0) ::close(dns_);
    }
    // A query waits, unread, on the name server's socket.
    bool query_arrived(std::chrono::milliseconds within) const {
        pollfd p{dns_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
    }
    int dns_ = -1;
};

TEST_F(SilentNameServer, AnAbortDuringALookUpEndsThatJobAloneAndAtOnce) {
    start_service();
    fetch(id(1), "http://image.never-answers.test:8080/disk.zfs", "whatever");
    ASSERT_TRUE(query_arrived(5s)) << "the look-up never reached the name server";
    const std::string image = test::random_bytes(1 << 20);
    http_.serve("/disk.zfs", image);
    fetch(id(2), http_.url("/disk.zfs"), image);
    EXPECT_TRUE(saw_state(id(2), "ready", 5s)) << "a download waited behind a look-up";

    const auto began = std::chrono::steady_clock::now();
    call("image-distribute-abort", id(3), rpc_id_param(id(1)));
    const auto ended = terminal_of(id(1), 10s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["state"], "aborted");
    EXPECT_LT(took, 1s);
    call("image-distribute-abort", id(4), rpc_id_param(id(2)));
}

TEST_F(SilentNameServer, UnresolvablePoolsNeitherDelayOthersNorOutliveTheirTimeout) {
    start_service();
    const std::string image = test::random_bytes(256 << 10);
    http_.serve("/disk.zfs", image);
    fetch(id(1), http_.url("/disk.zfs"), image);
    ASSERT_TRUE(saw_state(id(1), "ready"));
    const auto began = std::chrono::steady_clock::now();
    // The last argument is the stream's timeout in seconds, as the error text checked below shows:
    // 2 for these three pools, 30 for the reachable one.
    for (int i = 0; i < 3; ++i) {
        call("image-distribute", id(10 + i),
             target(id(1), "dark" + std::to_string(i),
                    "pool" + std::to_string(i) + ".never-answers.test", 9000, 2));
    }
    test::TcpReceiver pool;
    call("image-distribute", id(20), target(id(1), "lit", "127.0.0.1", pool.port(), 30));
    ASSERT_EQ(pool.wait_for(1, 5s).size(), 1u);
    // Waiting behind even one of the dark pools would use up its 2 s timeout, so a shorter time
    // shows that the streams run independently.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "a stream waited behind look-ups";

    call("image-distribute-finish", id(30), rpc_id_param(id(1)));
    const auto ended = terminal_of(id(1), 15s);
    ASSERT_TRUE(ended);
    // Leaves room for the 2 s stream timeout but is less than the resolver's 8 s, so a stream that
    // waited for its look-up to return would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "a look-up outlived its stream";
    EXPECT_EQ((*ended)["pools"]["lit"], "done");
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*ended)["pools"]["dark" + std::to_string(i)], "failed");
    bool timed_out = false;
    for (const auto& e : seen_) {
        // These error events were put into seen_ while the calls above waited for something else.
        // One pool's exact text is enough, and events without an error compare as "".
        timed_out |= e.value("error", "") == "stream to pool0.never-answers.test:9000: timeout 2s";
    }
    EXPECT_TRUE(timed_out);
}

// One job's forty names that never resolve take a few of the look-up
// threads, not all of them: another job's stream to a name is not held.
TEST_F(SilentNameServer, OneJobsSilentNamesHoldNoOtherJobsLookUps) {
    start_service();
    const std::string image = test::random_bytes(64 << 10);
    http_.serve("/disk.zfs", image);
    fetch(id(1), http_.url("/disk.zfs"), image);
    fetch(id(2), http_.url("/disk.zfs"), image);
    ASSERT_TRUE(saw_state(id(1), "ready"));
    ASSERT_TRUE(saw_state(id(2), "ready"));
    for (int i = 0; i < 40; ++i) {
        call("image-distribute", id(100 + i),
             target(id(1), "dark" + std::to_string(i),
                    "pool" + std::to_string(i) + ".never-answers.test", 9000, 30));
    }
    ASSERT_TRUE(query_arrived(5s)) << "the look-ups never reached the name server";
    test::TcpReceiver pool;
    const auto began = std::chrono::steady_clock::now();
    call("image-distribute", id(200), target(id(2), "lit", "localhost", pool.port(), 30));
    ASSERT_EQ(pool.wait_for(1, 10s).size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s)
        << "a look-up waited behind another job's";
    call("image-distribute-abort", id(300), rpc_id_param(id(1)));
    call("image-distribute-finish", id(301), rpc_id_param(id(2)));
    const auto ended = terminal_of(id(2), 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["pools"]["lit"], "done");
}

TEST_F(HoldUp, SighupDuringADownloadIsOnlyLogged) {
    start_service();
    const std::string image = test::random_bytes(2048);
    http_.trickle("/disk.zfs", image, 1ms);  // a few seconds: still downloading at the signal
    fetch(id(1), http_.url("/disk.zfs"), image);
    // The body takes two seconds from the request on: the signal comes
    // while it trickles. The byte count moves only with a whole block, so
    // the request is what shows the download under way.
    ASSERT_TRUE(test::eventually([&] { return http_.requests() == 1; }, 5s));
    service_->signal(SIGHUP);
    EXPECT_TRUE(saw_state(id(1), "ready"));
    EXPECT_TRUE(test::eventually(
        [&] {
            return logged(
                "SIGHUP received and ignored: there is nothing to reload, and the log files "
                "start a new file each day");
        },
        5s));
    EXPECT_THAT(call("image-distribute-status", id(2), ""), HasSubstr(R"("result")"));
    call("image-distribute-abort", id(3), rpc_id_param(id(1)));
    const auto status = stop_service();
    ASSERT_TRUE(status && status->code);
    EXPECT_EQ(*status->code, 0);
}

TEST_F(HoldUp, AMissingEventQueueIsReportedUntilItExists) {
    const std::string queue = "events-nobody-declared";
    client_->remove(queue);
    start_service(
        {{"EVENT_QUEUE", queue}, {"METRICS_LISTEN", "127.0.0.1:" + std::to_string(metrics_port_)}});
    const std::string why =
        "event queue " + queue +
        " does not exist on vhost pellofin_vhost: responses and events are being lost";
    EXPECT_TRUE(test::eventually([&] { return logged(why); }, 10s));
    const std::string health = test::get(metrics_port_, "/healthz");
    EXPECT_THAT(health, StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(health, HasSubstr(why));

    client_->declare(queue);
    EXPECT_TRUE(test::eventually(
        [&] { return test::get(metrics_port_, "/healthz").starts_with("HTTP/1.1 200"); }, 20s));
    client_->remove(queue);
}

// An endless body, chunked or under a Content-Length far above the image's
// announced size, into a spool file system smaller than what it sends.
TEST_F(HoldUp, ABodyCannotOutgrowTheRoomTheGuardChecked) {
    // Mounted over the spool before the service starts, so the service finds only 16 MiB there.
    const test::TmpfsMount small(spool().string(), "16m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    // 4 << 20 is 4194304. Added to the announced 1000 bytes it gives the limit of 4195304 in both
    // error texts.
    constexpr std::uint64_t kGap = 4 << 20;
    start_service({{"SPOOL_FREE_GAP", std::to_string(kGap)}});
    http_.endless("/chunked.zfs");
    // 64 << 20 is the 67108864 in the second text. This body can be refused from its header, while
    // the chunked one has to be counted as it arrives.
    http_.endless("/lying.zfs", 64 << 20);
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {"/chunked.zfs", "body runs past 4195304 bytes: the announced size 1000 plus 4194304"},
        {"/lying.zfs",
         "Content-Length 67108864 is more than 4195304 bytes: the announced size 1000 plus "
         "4194304"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string job = id(++n);
        // The digest has the right length but belongs to no served image; the size limit has to
        // end the job before a digest could matter.
        call("image-fetch", job, fetch_params(http_.url(c.path), std::string(64, 'a'), 1000));
        const auto ended = terminal_of(job);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["state"], "failed");
        EXPECT_EQ((*ended)["reason"], "download_fail");
        EXPECT_EQ((*ended)["error"], "GET " + http_.url(c.path) + ": " + c.text);
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(spool().c_str(), &fs), 0);
        // A download stopped at about 4 MiB leaves some 12 of the 16 MiB, so more than 8 MiB must
        // be free even if the partial file is still there.
        EXPECT_GT(fs.f_bavail * fs.f_frsize, 8u << 20) << "the spool filled up";
        EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    }
}

// libcurl would take h2 when the server offers it; the download must ask
// for HTTP/1.1 only (s_server's -WWW speaks nothing else).
TEST_F(HoldUp, DownloadsSpeakHttp11WhenTheServerOffersHttp2) {
    test::TlsServer https(true, {"-alpn", "h2,http/1.1"});
    const std::string image = test::random_bytes(256 << 10);
    https.serve("disk.zfs", image);
    // The server's certificate comes from a test CA, which the service must be given or the
    // download would fail in the TLS handshake.
    start_service({{"SSL_CERT_FILE", https.ca_file().string()}});
    fetch(id(1), https.url("disk.zfs"), image);
    EXPECT_TRUE(saw_state(id(1), "ready")) << testing::PrintToString(seen_);
    call("image-distribute-abort", id(2), rpc_id_param(id(1)));
}

TEST_F(HoldUp, ATrickleIsAStall) {
    start_service({{"DOWNLOAD_STALL_TIMEOUT", "2"}});
    // At that rate 4096 bytes need about 41 s, far beyond the 15 s allowed below. Bytes never stop
    // coming, so the job ends in time only if a low rate counts as a stall.
    http_.trickle("/slow.zfs", std::string(4096, 'x'), 10ms);  // 100 bytes/s
    call("image-fetch", id(1), fetch_params(http_.url("/slow.zfs"), std::string(64, 'a'), 4096));
    const auto ended = terminal_of(id(1), 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "download_fail");
    EXPECT_THAT((*ended)["error"].get<std::string>(), HasSubstr("Operation too slow"));
}

TEST_F(HoldUp, BrokerTlsSettingsThatCannotWorkStopTheStart) {
    // The file exists and can be read but holds no certificate, which sets the third case apart
    // from the missing file in the second.
    test::write_file(dir_ / "not-a-ca.pem", "hello\n");
    const struct {
        test::ChildProcess::Env env;
        std::string error;
    } cases[] = {
        {{{"AMQP_TLS_CA_FILE", (dir_ / "not-a-ca.pem").string()}},
         "failed to load config from env: Invalid setting: AMQP_TLS_CA_FILE is set but AMQP_TLS "
         "is not 1"},
        {{{"AMQP_TLS", "1"}, {"AMQP_TLS_CA_FILE", (dir_ / "missing.pem").string()}},
         "failed to load config from env: Invalid setting: AMQP_TLS_CA_FILE: CA file " +
             (dir_ / "missing.pem").string() + ": No such file or directory"},
        {{{"AMQP_TLS", "1"}, {"AMQP_TLS_CA_FILE", (dir_ / "not-a-ca.pem").string()}},
         "failed to load config from env: Invalid setting: AMQP_TLS_CA_FILE: CA file " +
             (dir_ / "not-a-ca.pem").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case reads the whole log directory afterwards, so records of the case before must
        // be gone before the next start.
        std::filesystem::remove_all(logs());
        start_service_without_broker(c.env);
        // No signal is sent: the process has to end by itself. Waiting for that also means its log
        // is complete when it is read below.
        const auto status = service_->wait(20s);
        service_.reset();
        ASSERT_TRUE(status && status->code);
        EXPECT_EQ(*status->code, 1);
        bool seen = false;
        for (const auto& r : log_records()) {
            // Level and text must match in the same record. Comparing only the start lets the
            // third case leave open the reason that follows the file name.
            seen |= r.value("level", "") == "ERROR" && r.value("message", "").starts_with(c.error);
        }
        EXPECT_TRUE(seen);
    }
}

}  // namespace
}  // namespace quarn
