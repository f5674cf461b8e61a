// The metrics and health listener of the running service: scraped during
// and after a real job, the health check following the broker, a port
// taken, bad and slow clients, and the page and the alert rules as
// Prometheus's own checker reads them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "digest.hpp"
#include "http_server.hpp"
#include "ports.hpp"
#include "scrape.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using test::body_of;
using test::get;
using test::http_exchange;
using test::sample;
using ::testing::HasSubstr;

// Runs the built service against a real broker and reads back what its loopback HTTP listener
// answers. A test hands a free port to the service through METRICS_LISTEN, drives jobs with the
// fixture's call() and events(), then scrapes and compares samples. Those two calls are also the
// synchronisation points: a scrape is compared exactly only after the response or event that marks
// the work as done has been read. The last two tests need promtool and the source tree, and the
// very last needs no service at all.
constexpr const char* kScrapedJob = "6a1f0e2d-3c4b-4a59-8e7d-1c2b3a4f5e60";
constexpr const char* kScrapeReq2 = "00000000-0000-4000-8000-0000000000c2";
constexpr const char* kScrapeReq3 = "00000000-0000-4000-8000-0000000000c3";

// Adds the listener's port and an image server to the service fixture. GoogleTest builds a new
// object for each test, so every test gets its own port, while the broker node behind node() is
// shared by all of them.
class Metrics : public test::ServiceFixture {
  protected:
    void TearDown() override {
        // This must come before the base TearDown and run even after a failed assertion: the next
        // test's SetUp connects to the same shared node at once to purge its queues.
        node().start();  // a test that stopped the node leaves it running
        ServiceFixture::TearDown();
    }
    // Returns the page without its head, so a test that cares about the HTTP status calls get()
    // itself.
    std::string scrape() { return body_of(get(port_, "/metrics")); }
    // The result is compared byte for byte with the response, so key order and spacing matter.
    // `data` is raw JSON and goes in unquoted: id x with {"accepted":true} gives
    // {"jsonrpc":"2.0","id":"x","result":{"code":1,"data":{"accepted":true}}}.
    std::string ok(const std::string& id, const std::string& data) {
        return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"code":1,"data":)" + data + "}}";
    }

    const unsigned short port_ = test::free_port();
    // Source of the images the service downloads. TearDown has stopped the service before this
    // member is destroyed.
    test::HttpServer http_;
};

TEST_F(Metrics, CountersFollowARealJobExactly) {
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port_)}});
    const std::string image = test::random_bytes(3 << 20);
    http_.serve("/disk.zfs", image);
    test::TcpReceiver pool;

    const std::string before = scrape();
    // The leading newline ties the match to the start of a line, so a comment line that mentions
    // the metric cannot satisfy it.
    EXPECT_THAT(before, HasSubstr("\nquarn_build_info{version=\"" QP_VERSION "\"} 1\n"));
    EXPECT_EQ(sample(before, "quarn_jobs_started_total"), 0);
    EXPECT_EQ(sample(before, "quarn_consuming"), 1);
    EXPECT_EQ(sample(before, "quarn_broker_connections"), 1);
    EXPECT_GT(sample(before, "quarn_spool_free_bytes"), 0);
    EXPECT_GT(sample(before, "process_open_fds"), 0);

    // The request's own id becomes the job's name: the later requests pass kScrapedJob as rpc_id.
    // The answer says only that the job was accepted; the download may still be running.
    EXPECT_EQ(
        call("image-fetch", kScrapedJob,
             R"({"job_epoch":3,"image":{"url":")" + http_.url("/disk.zfs") + R"(","sha256":")" +
                 test::sha256_hex(image) + R"(","size":)" + std::to_string(image.size()) + "}}"),
        ok(kScrapedJob, R"({"accepted":true})"));
    // Waiting for this event is what makes the next scrape exact, since the image is then
    // complete. events() also empties its queue, so the later events(2) counts only new ones.
    ASSERT_EQ(events(1).size(), 1u);  // ready
    const std::string during = scrape();
    EXPECT_EQ(sample(during, "quarn_jobs_active{state=\"ready\"}"), 1);
    EXPECT_EQ(sample(during, "quarn_jobs_started_total"), 1);
    EXPECT_EQ(sample(during, "quarn_downloaded_bytes_total"), static_cast<double>(image.size()));
    EXPECT_EQ(sample(during, "quarn_download_duration_seconds_count"), 1);

    const std::string target = std::string(R"({"rpc_id":")") + kScrapedJob +
                               R"(","target":{"pool":"p1","host":"127.0.0.1","port":)" +
                               std::to_string(pool.port()) + R"(,"timeout_sec":30}})";
    // The bodies of these two responses are not compared here; the request and publish counters
    // below account for them.
    call("image-distribute", kScrapeReq2, target);
    call("image-distribute-finish", kScrapeReq3,
         std::string(R"({"rpc_id":")") + kScrapedJob + "\"}");
    ASSERT_EQ(events(2).size(), 2u);  // the pool's result, then completed

    const std::string after = scrape();
    EXPECT_EQ(sample(after, "quarn_jobs_ended_total{state=\"completed\",reason=\"none\"}"), 1);
    EXPECT_EQ(sample(after, "quarn_jobs_active{state=\"ready\"}"), 0);
    EXPECT_EQ(sample(after, "quarn_streamed_bytes_total"), static_cast<double>(image.size()));
    EXPECT_EQ(sample(after, "quarn_stream_duration_seconds_count"), 1);
    EXPECT_EQ(sample(after, "quarn_pool_results_total{state=\"done\"}"), 1);
    EXPECT_EQ(sample(after, "quarn_requests_total{method=\"image-fetch\",outcome=\"ok\"}"), 1);
    EXPECT_EQ(sample(after, "quarn_requests_total{method=\"image-distribute\",outcome=\"ok\"}"), 1);
    // Summed over methods: fetch, distribute and finish make 3.
    EXPECT_EQ(sample(after, "quarn_request_duration_seconds_count"), 3);
    // The response to each request and the three events, each on its first attempt.
    EXPECT_EQ(sample(after, "quarn_publish_attempts_total{kind=\"response\",outcome=\"ok\"}"), 3);
    // One ready event, one pool result and one completed event make 3.
    EXPECT_EQ(sample(after, "quarn_publish_attempts_total{kind=\"event\",outcome=\"ok\"}"), 3);
    EXPECT_EQ(sample(after, "quarn_publishes_given_up_total"), 0);

    // Prometheus's own checker on the page.
    const test::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(dir / "page.txt") << after;
    const std::string check = "promtool check metrics < " + (dir / "page.txt").string() + " 2>&1";
    // The command goes through the shell, which the redirections need. A missing promtool also
    // gives a non-zero status, so the test fails rather than skips.
    EXPECT_EQ(std::system(check.c_str()), 0) << after;
}

// What a person at the host sees: GET /jobs is the status method's data, and
// qp-amqp status draws it with no broker setting at all, so it never
// competes with the dispatcher for the event queue.
TEST_F(Metrics, TheStatusViewShowsARunningJobWithoutTheBroker) {
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    start_service({{"METRICS_LISTEN", listen}});
    const std::size_t size = 1 << 20;
    // The transfer halts at 1048576 / 4 = 262144 bytes, which holds the job in one known state for
    // every check below.
    http_.stall_after("/slow.zfs", std::string(size, 'x'), size / 4);
    // The digest need not match the body, because the transfer stalls before there is a whole
    // image to hash.
    EXPECT_EQ(
        call("image-fetch", kScrapedJob,
             R"({"job_epoch":3,"image":{"url":")" + http_.url("/slow.zfs") + R"(","sha256":")" +
                 std::string(64, 'a') + R"(","size":)" + std::to_string(size) + "}}"),
        ok(kScrapedJob, R"({"accepted":true})"));
    std::string status;
    ASSERT_TRUE(test::eventually(
        [&] {
            // Empty params make body() leave the key out altogether. `status` keeps the last
            // answer, which is compared with /jobs once progress has stopped moving.
            status = call("image-distribute-status", kScrapeReq2, "");
            return status.find(R"("bytes_done":262144)") != std::string::npos;
        },
        20s))
        << status;
    const std::string jobs = get(port_, "/jobs");
    EXPECT_THAT(jobs, HasSubstr("Content-Type: application/json\r\n"));
    // Both sides are parsed first, so key order and white space do not count.
    EXPECT_EQ(nlohmann::json::parse(body_of(jobs)),
              nlohmann::json::parse(status)["result"]["data"]);

    const test::TempDir home;
    const std::string tool = test::built("QP_TOOL_BIN", QP_TOOL_BIN);
    test::ChildProcess view(tool, {"status"}, {{"METRICS_LISTEN", listen}}, home.path(),
                            home.path());
    const auto ended = view.wait(10s);
    // Two things can be absent: the status if the tool is still running after 10 s, and the code
    // if a signal ended it. Both are checked before the dereference.
    ASSERT_TRUE(ended && ended->code) << view.stderr_text();
    EXPECT_EQ(*ended->code, 0) << view.stderr_text();
    const std::string table = view.stdout_text();
    EXPECT_THAT(table, HasSubstr("JOB"));
    // The 3 is the job_epoch sent with the fetch; the spaces are the table's column padding.
    EXPECT_THAT(table, HasSubstr(std::string(kScrapedJob) + "  3      fetching"));
    // The bar has 20 cells, so 262144 of 1048576 bytes fills 5 of them.
    EXPECT_THAT(table, HasSubstr("[#####---------------]  25%")) << table;

    test::ChildProcess version(tool, {"--version"}, {}, home.path(), home.path());
    const auto said = version.wait(10s);
    ASSERT_TRUE(said && said->code);
    EXPECT_EQ(*said->code, 0);
    EXPECT_EQ(version.stdout_text(), "qp-amqp " QP_VERSION "\n");

    // Told plainly where to look when the listener is not configured.
    test::ChildProcess unset(tool, {"status"}, {}, home.path(), home.path());
    const auto refused = unset.wait(10s);
    ASSERT_TRUE(refused && refused->code);
    EXPECT_EQ(*refused->code, 1);
    EXPECT_THAT(unset.stderr_text(), HasSubstr("METRICS_LISTEN is not set"));
}

TEST_F(Metrics, HealthFollowsTheConsumer) {
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port_)}});
    EXPECT_THAT(get(port_, "/healthz"), HasSubstr("HTTP/1.1 200 OK"));
    node().stop();
    std::string down;
    // The service notices the lost connection in its own time, hence the polling. `down` holds the
    // very answer that ended the wait, so the body check cannot see a different one.
    ASSERT_TRUE(test::eventually(
        [&] {
            down = get(port_, "/healthz");
            return down.starts_with("HTTP/1.1 503");
        },
        30s));
    EXPECT_THAT(body_of(down), HasSubstr("dispatch consumer"));
    // The listener has to keep answering while the broker is away, or there would be no page to
    // read this from.
    EXPECT_EQ(sample(scrape(), "quarn_consuming"), 0);
    node().start();
    EXPECT_TRUE(
        test::eventually([&] { return get(port_, "/healthz").starts_with("HTTP/1.1 200"); }, 60s));
    // A lower bound, as the number of reconnects depends on how long the node takes to come back.
    EXPECT_GE(sample(scrape(), "quarn_consumer_reconnects_total"), 1);
}

TEST_F(Metrics, BadSlowAndHugeRequestsAreBounded) {
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port_)}});
    EXPECT_THAT(http_exchange(port_, "DELETE /metrics HTTP/1.1\r\n\r\n"),
                HasSubstr("HTTP/1.1 405 Method Not Allowed"));
    EXPECT_THAT(get(port_, "/"), HasSubstr("HTTP/1.1 404 Not Found"));
    // The head is 26 + 16384 = 16410 bytes and has no closing blank line, so the refusal must come
    // while the head is still being read.
    EXPECT_THAT(http_exchange(port_, "GET /metrics HTTP/1.1\r\nX: " + std::string(16384, 'x')),
                HasSubstr("HTTP/1.1 431"));
    // A client that sends nothing is let go by the deadline, with no answer.
    const auto began = std::chrono::steady_clock::now();
    // The client's own limit of 20 s lies beyond the 15 s bound below, so a wait that passes was
    // ended by the server. The lower bound shows that the client was given some time first.
    EXPECT_EQ(http_exchange(port_, "", 20s), "");
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 15s);
    // And the listener still serves.
    EXPECT_THAT(get(port_, "/healthz"), HasSubstr("HTTP/1.1 200 OK"));
}

// Idle clients filling every place: the health probe still gets its
// answer, from a place kept for it, and the idle are let go soon.
TEST_F(Metrics, AFloodOfIdleClientsLeavesTheHealthCheckReachable) {
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port_)}});
    ASSERT_THAT(get(port_, "/healthz"), HasSubstr("HTTP/1.1 200 OK"));
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        // The kernel can complete a connect before the service accepts it, so 64 successes do not
        // yet mean that the places are taken; the poll below waits for that.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        idle.push_back(fd);
    }
    EXPECT_TRUE(
        test::eventually([&] { return get(port_, "/metrics").starts_with("HTTP/1.1 503"); }, 2s))
        << "the idle clients did not fill the places";
    EXPECT_THAT(get(port_, "/healthz"), HasSubstr("HTTP/1.1 200 OK"));
    // Let go by the head's deadline: the server closes each.
    for (const int fd : idle) {
        // Tells the two endings apart: recv gives 0 when the server closes the connection, but -1
        // if 5 s pass without that.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    // With the idle clients gone, ordinary requests find a place again.
    EXPECT_THAT(get(port_, "/metrics"), HasSubstr("HTTP/1.1 200 OK"));
}

TEST_F(Metrics, APortInUseIsAnErrorAtStartUp) {
    test::TcpReceiver taken;
    // start_service would wait for a consumer that never comes, as the process is expected to
    // exit.
    start_service_without_broker({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(taken.port())}});
    const auto status = service_->wait(30s);
    // Dropping the ended child keeps TearDown from signalling it and waiting for it again.
    service_.reset();
    ASSERT_TRUE(status && status->code);
    EXPECT_EQ(*status->code, 1);
    bool logged_error = false;
    for (const auto& r : log_records()) {
        // Only the prefix is compared, because the text after the last colon is the system's own.
        // The default "" covers records without the field.
        logged_error |= r.value("level", "") == "ERROR" &&
                        r.value("message", "")
                            .starts_with("cannot listen for metrics on 127.0.0.1:" +
                                         std::to_string(taken.port()) + ": ");
    }
    EXPECT_TRUE(logged_error);
}

// Every query of the dashboard as Prometheus's checker reads it (Grafana's
// variables given values), and every metric it names served by the daemon,
// with the label values it selects on.
TEST_F(Metrics, TheDashboardAsksOnlyForWhatTheServiceServes) {
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port_)}});
    const std::string page = scrape();
    ASSERT_THAT(page, HasSubstr("quarn_consuming"));
    std::ifstream file(std::string(QP_SOURCE_DIR) + "/dist/grafana/quarn-pellofin.json");
    const auto dashboard = nlohmann::json::parse(file);
    std::vector<std::string> exprs;
    for (const auto& panel : dashboard.at("panels")) {
        // at() throws on a missing key, so a panel without targets fails the test instead of being
        // passed over.
        for (const auto& target : panel.at("targets")) exprs.push_back(target.at("expr"));
    }
    // Without this, a dashboard with no queries would pass every loop below.
    ASSERT_FALSE(exprs.empty());

    const test::TempDir dir;
    {
        // The inner block closes the file before promtool opens it.
        std::ofstream rules(dir / "dashboard.yml");
        rules << "groups:\n  - name: dashboard\n    rules:\n";
        // promtool checks rules, not bare queries, so each query is wrapped as a recording rule,
        // with its index keeping the names distinct.
        for (std::size_t i = 0; i < exprs.size(); ++i) {
            // The variables are not valid PromQL by themselves: [$__rate_interval] becomes [5m],
            // and instance=~"$instance" becomes instance=~".*".
            std::string expr =
                std::regex_replace(exprs[i], std::regex(R"(\$__rate_interval)"), "5m");
            expr = std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
            // A JSON string is a YAML double-quoted scalar.
            rules << "      - record: dashboard:panel_query_" << i
                  << "\n        expr: " << nlohmann::json(expr).dump() << "\n";
        }
    }
    const std::string check =
        "promtool check rules " + (dir / "dashboard.yml").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "promtool check rules " << (dir / "dashboard.yml");

    // Group 1 is the metric's name and group 3 its selector in braces, empty if there is none.
    const std::regex metric(R"(\b((quarn|process)_[a-z_]+)\b(\{[^}]*\})?)");
    // Finds equality selectors only: state="ready" matches, while instance=~".*" and
    // state!="ready" do not. The re delimiter is needed because the pattern itself contains )" and
    // would end a plain raw string.
    const std::regex matcher(R"re(([a-z_]+)="([^"]*)")re");
    for (const auto& expr : exprs) {
        for (auto m = std::sregex_iterator(expr.begin(), expr.end(), metric);
             m != std::sregex_iterator(); ++m) {
            const std::string name = (*m)[1];
            SCOPED_TRACE(name + " in " + expr);
#if !defined(__FreeBSD__)
            // The current resident size comes from FreeBSD's sysctl; the
            // service reads nothing from /proc elsewhere.
            if (name == "process_resident_memory_bytes") continue;
#endif
            // The brace or space after the name stops a longer metric name with the same beginning
            // from counting as this one.
            const bool served = page.find("\n" + name + "{") != std::string::npos ||
                                page.find("\n" + name + " ") != std::string::npos;
            EXPECT_TRUE(served);
            // A named copy, since the iterators below point into this string and need it to
            // outlive them.
            const std::string labels = (*m)[3];
            for (auto l = std::sregex_iterator(labels.begin(), labels.end(), matcher);
                 l != std::sregex_iterator(); ++l) {
                const std::string pair = (*l)[1].str() + "=\"" + (*l)[2].str() + "\"";
                EXPECT_NE(page.find("\n" + name), std::string::npos);
                // Looks for the pair among the labels of one sample line, wherever it stands in
                // the braces. The pair is escaped first, so a dot in a value such as 0.5 matches
                // only a dot.
                EXPECT_TRUE(std::regex_search(
                    page, std::regex("\n" + name + "\\{[^}]*" +
                                     std::regex_replace(pair, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                        "\\$&"))))
                    << pair;
            }
        }
    }
}

// A plain TEST, so it starts neither broker nor service. The checker's output is discarded, and
// only its exit status decides.
TEST(AlertRules, PrometheusAcceptsThem) {
    const std::string check = std::string("promtool check rules ") + QP_SOURCE_DIR +
                              "/dist/prometheus/quarn-pellofin-alerts.yml >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace quarn
