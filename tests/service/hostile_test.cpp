// The service against hostile or broken peers: bodies built to crash the
// decoder, secrets in image URLs, a dead console, forged log lines, a server
// that goes silent and a system that refuses threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "built.hpp"
#include "digest.hpp"
#include "http_server.hpp"
#include "requests.hpp"
#include "service_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kStatusId = "936da01f-9abd-4d9d-80c7-02af85c822a8";

using test::fetch_params;

std::string hostile_job(int i) {
    return test::numbered_id("20000000", i);
}

class Hostile : public test::ServiceFixture {
  protected:
    /// Starts the service with a text log format, written under its own
    /// directory, and waits until it consumes.
    void start_text_service(const std::string& format,
                            test::ChildProcess::Stdout out = test::ChildProcess::Stdout::File) {
        auto env = node().service_env(dir_.path(), "info");
        env["LOG_FORMAT"] = format;
        env["LOG_DIR"] = (dir_ / "text-logs").string();
        service_ = std::make_unique<test::ChildProcess>(
            test::built("QP_SERVICE_BIN", QP_SERVICE_BIN), std::vector<std::string>{}, env,
            dir_.path(), dir_.path(), out);
        ASSERT_TRUE(test::eventually(
            [&] { return text_log().find("consuming dispatch on vhost") != std::string::npos; },
            20s))
            << service_->stderr_text();
    }
    std::string text_log() const {
        return test::read_file(dir_ / "text-logs" / "quarn-pellofin.log");
    }

    /// Sends an image-fetch and returns the job's first event (ready or terminal).
    nlohmann::json first_event(const std::string& id, const std::string& url,
                               const std::string& image) {
        EXPECT_THAT(
            call("image-fetch", id, fetch_params(url, test::sha256_hex(image), image.size())),
            HasSubstr("accepted"));
        const auto seen = events(1);
        if (seen.empty()) return {};
        return nlohmann::json::parse(seen[0].body);
    }

    std::string status() { return call("image-distribute-status", kStatusId, ""); }
    std::string no_jobs() const {
        return std::string(R"({"jsonrpc":"2.0","id":")") + kStatusId +
               R"(","result":{"code":1,"data":{"jobs":[]}}})";
    }
    std::string all_log_text() const {
        std::string text;
        for (const auto& r : log_records()) text += r.dump() + "\n";
        return text;
    }
    test::HttpServer http_;
};

TEST_F(Hostile, EveryBodyBehindAByteOrderMarkGetsOneParseError) {
    start_service();
    const std::string mark = "\xEF\xBB\xBF";
    const std::string parse_error =
        R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";
    const std::string bodies[] = {
        mark + R"({"jsonrpc":"2.0","id":")" + kStatusId +
            R"(","method":"image-distribute-status"})",
        mark + R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":")" + kStatusId + R"(","method":"m"})",
        mark + R"({"jsonrpc":"2.0","id":7,"method":"image-distribute-status"})",
        mark + R"(["2.0",")" + kStatusId + R"(","image-distribute-status",null])",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        send(body);
        const auto response = next_response(10s);
        ASSERT_TRUE(response) << "the service did not answer";
        EXPECT_EQ(response->body, parse_error);
        EXPECT_EQ(response->correlation_id, "");
        // Exactly one: nothing else follows before the next request's answer.
        EXPECT_EQ(status(), no_jobs());
    }
}

struct SecretCase {
    const char* name;
    std::string userinfo;  // between "://" and the host
    std::string secret;    // what must not show anywhere
    bool fetched;          // whether the download itself succeeds
};

// The image server ignores credentials, so URLs that the HTTP client accepts
// fetch the image, and the others fail; either way the password stays inside.
TEST_F(Hostile, PasswordsStayOutOfLogsEventsAndSpoolNames) {
    const std::string image = test::random_bytes(4096);
    const std::string sha = test::sha256_hex(image);
    http_.serve("/", image);
    http_.serve("/img.zfs", image);
    start_service();
    const SecretCase cases[] = {
        {"path", "user:s3cret@", "s3cret", true},
        {"colon", "user:s3:cret@", "s3:cret", true},
        {"encoded at", "user:s3%40cret@", "s3%40cret", true},
        {"at", "user:s3@cret@", "s3@cret", false},
        {"hash", "user:s3#cret@", "s3#cret", false},
        {"empty", "user:@", "user:@", true},
    };
    const std::string host = "127.0.0.1:" + std::to_string(http_.port());
    int n = 0;
    for (const auto& c : cases) {
        for (const std::string path : {"/img.zfs", ""}) {
            SCOPED_TRACE(std::string(c.name) + " path '" + path + "'");
            const std::string id = hostile_job(++n);
            const std::string url = "http://" + c.userinfo + host + path;
            EXPECT_THAT(call("image-fetch", id, fetch_params(url, sha, image.size())),
                        HasSubstr("accepted"));
            auto seen = events(1);
            ASSERT_EQ(seen.size(), 1u);
            if (c.fetched) {
                EXPECT_EQ(nlohmann::json::parse(seen[0].body)["state"], "ready") << seen[0].body;
                for (const auto& e : std::filesystem::directory_iterator(spool())) {
                    const std::string name = e.path().filename();
                    EXPECT_THAT(name, Not(HasSubstr(c.secret)));
                    EXPECT_THAT(name, Not(HasSubstr("user")));
                }
                call("image-distribute-finish", hostile_job(100 + n),
                     R"({"rpc_id":")" + id + "\"}");
                const auto rest = events(1);
                seen.insert(seen.end(), rest.begin(), rest.end());
            } else {
                const auto terminal = nlohmann::json::parse(seen[0].body);
                EXPECT_EQ(terminal["reason"], "download_fail");
                EXPECT_THAT(terminal["error"].get<std::string>(),
                            StartsWith("GET http://***@" + host + path + ": "));
            }
            for (const auto& m : seen) EXPECT_THAT(m.body, Not(HasSubstr(c.secret)));
        }
    }
    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    const std::string logs = all_log_text();
    for (const auto& c : cases) EXPECT_THAT(logs, Not(HasSubstr(c.secret))) << c.name;
    EXPECT_THAT(logs, HasSubstr("fetching http://user:***@" + host + "/img.zfs (4096 bytes)"));
}

// A proxy written as libcurl also takes it, without a scheme, keeps its
// password out of the start-up line and every other.
TEST_F(Hostile, AProxyWithoutASchemeKeepsItsPassword) {
    start_service({{"HTTPS_PROXY", "user:s3cret@127.0.0.1:9"}});
    EXPECT_TRUE(test::eventually(
        [&] {
            return logged(
                "image downloads through proxies: http=, https=user:***@127.0.0.1:9, except=");
        },
        5s));
    EXPECT_THAT(all_log_text(), Not(HasSubstr("s3cret")));
}

// Text formats write to the console; the service ignores SIGPIPE, so a
// console with no reader costs lines only.
TEST_F(Hostile, DeadConsolePipeNeitherStopsServingNorShutdown) {
    start_text_service("compact", test::ChildProcess::Stdout::DeadPipe);
    EXPECT_EQ(status(), no_jobs());
    const auto exit = stop_service();
    ASSERT_TRUE(exit && exit->code) << "ended by signal " << (exit ? exit->signal.value_or(0) : 0);
    EXPECT_EQ(*exit->code, 0);
    EXPECT_THAT(text_log(), HasSubstr("shutdown complete"));
}

TEST_F(Hostile, ForgedMethodNameCannotStartALogLine) {
    start_text_service("compact");
    const std::string forged = "2099-01-01T00:00:00.000000Z  INFO quarn_pellofin: forged";
    const nlohmann::json request{
        {"jsonrpc", "2.0"}, {"id", kStatusId}, {"method", "x\n" + forged + "\x1b[2J\r\n" + forged}};
    send(request.dump());
    ASSERT_TRUE(next_response(10s));
    ASSERT_TRUE(test::eventually(
        [&] { return text_log().find("unknown method: x") != std::string::npos; }, 5s));
    const std::string log = text_log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_THAT(line, Not(StartsWith("2099-"))) << line;
    }
    EXPECT_THAT(log, HasSubstr("unknown method: x\\n" + forged + "\\u{1b}[2J\\r\\n"));
}

// Headers and 1 KiB, then silence without closing: the stall limit ends it.
TEST_F(Hostile, SilentServerFailsTheJobWithinTheStallLimit) {
    const std::string image = test::random_bytes(64 * 1024);
    http_.stall_after("/stall.zfs", image, 1024);
    start_service({{"DOWNLOAD_STALL_TIMEOUT", "2"}});
    const auto started = std::chrono::steady_clock::now();
    const auto terminal = first_event(hostile_job(1), http_.url("/stall.zfs"), image);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(terminal["state"], "failed");
    EXPECT_EQ(terminal["reason"], "download_fail");
    EXPECT_THAT(terminal.value("error", ""), HasSubstr("Operation too slow"));
    EXPECT_LT(took, 15s);
    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    // The entry goes after the terminal event and the spool files.
    EXPECT_TRUE(test::eventually([&] { return status() == no_jobs(); }, 5s)) << status();
}

// A refused thread is provoked for real: an address-space limit set on the
// running service leaves no room for a new thread's stack (root included),
// and glibc's cache of old stacks is off so none is reused. The downloads'
// threads start with the first download, so the limit comes before it.
TEST_F(Hostile, RefusedThreadFailsTheJobNotTheService) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs /proc and prlimit(2), which are Linux's";
#else
    const std::string image = test::random_bytes(4096);
    http_.serve("/img.zfs", image);
    start_service({{"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0"}});

    const pid_t pid = service_->pid();
    std::istringstream statm(test::read_file("/proc/" + std::to_string(pid) + "/statm"));
    std::uint64_t pages = 0;
    statm >> pages;
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0);
    const rlimit tight{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (4u << 20),
                       old.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
    const auto refused = first_event(hostile_job(1), http_.url("/img.zfs"), image);
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &old, nullptr), 0);
    EXPECT_EQ(refused["state"], "failed");
    EXPECT_EQ(refused["reason"], "download_fail");
    EXPECT_EQ(refused.value("error", ""),
              "GET " + http_.url("/img.zfs") +
                  ": start download thread: Resource temporarily unavailable");

    EXPECT_EQ(first_event(hostile_job(2), http_.url("/img.zfs"), image)["state"], "ready");
    EXPECT_EQ(status().find("\"state\":\"failed\""), std::string::npos);
    const auto exit = stop_service();
    ASSERT_TRUE(exit && exit->code);
    EXPECT_EQ(*exit->code, 0);
#endif
}

}  // namespace
}  // namespace quarn
