// The built service binary, run as operators run it: environment, .env,
// signals and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "built.hpp"
#include "child_process.hpp"
#include "json_log.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Launches the service binary with a chosen environment and working directory and judges it from
// outside, by its exit status and its JSON log. A test takes the variables from env(), removes or
// changes some, starts the child and, unless start-up is meant to fail, polls started() before it
// sends a signal. This text is only the fixed front of the start line; the spool path follows it,
// so tests append the path they expect. No test here starts a broker, and a clean stop must work
// without one.
const std::string kStartLine =
    "starting quarn-pellofin: vhost=pellofin_vhost, queues=dispatch/event, spool=";

class Service : public ::testing::Test {
  protected:
    // Returned by value, so each test can erase or override entries without touching the others.
    // Logs and spool lie under the test's own directory.
    test::ChildProcess::Env env() const {
        return {{"AMQP_HOST", "127.0.0.1"},
                {"AMQP_PORT", "5672"},
                {"AMQP_USER", "u"},
                {"AMQP_PASSWORD", "p"},
                {"LOG_DIR", logs().string()},
                {"PATH", "/usr/bin:/bin"},
                {"SPOOL_DIR", (dir_ / "spool").string()}};
    }
    std::filesystem::path logs() const { return dir_ / "logs"; }

    // The working directory is a parameter because the search for .env begins there.
    std::unique_ptr<test::ChildProcess> start(const test::ChildProcess::Env& env,
                                              const std::filesystem::path& cwd) {
        return std::make_unique<test::ChildProcess>(test::built("QP_SERVICE_BIN", QP_SERVICE_BIN),
                                                    std::vector<std::string>{}, env, cwd,
                                                    dir_.path());
    }

    // Compares the whole message and reads the log files afresh on each call.
    bool logged(const std::string& message) const {
        for (const auto& m : test::messages(test::json_log(logs()))) {
            if (m == message) return true;
        }
        return false;
    }

    // Matches by prefix, whatever the spool path, and rereads the log each time, so it can be
    // polled while the service is still starting.
    bool started() const {
        for (const auto& m : test::messages(test::json_log(logs()))) {
            if (m.starts_with(kStartLine)) return true;
        }
        return false;
    }

    // Tests hold the child in a local variable, so it is destroyed before this directory.
    test::TempDir dir_;
};

TEST_F(Service, MissingPortExitsOneBeforeTheStartLine) {
    auto vars = env();
    vars.erase("AMQP_PORT");
    auto child = start(vars, dir_.path());
    const auto status = child->wait(10s);
    // Two things can be absent: the status if the wait ran out, and the code if a signal ended the
    // process. Both are checked before the dereference below.
    ASSERT_TRUE(status && status->code);
    EXPECT_EQ(*status->code, 1);
    const auto lines = test::json_log(logs());
    // A single record in all rules out a start line before or after the error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["target"], "quarn_pellofin");
    EXPECT_EQ(lines[0]["message"],
              "failed to load config from env: Missing env var: Missing env var AMQP_PORT");
    // The configuration is rejected before the spool directory is created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "spool"));
}

// Adds the signal number as a parameter, so only the TEST_P below runs once per signal; tests on
// Service itself run once.
class ServiceSignals : public Service, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceSignals, StopsInOrderAndExitsZero) {
    auto child = start(env(), dir_.path());
    // A signal that arrives before the service has its handling in place would kill it by default
    // action, so wait for the start line first.
    ASSERT_TRUE(test::eventually([&] { return started(); }, 10s)) << child->stderr_text();
    child->signal(GetParam());
    const auto status = child->wait(10s);
    ASSERT_TRUE(status && status->code) << "did not exit on its own";
    EXPECT_EQ(*status->code, 0);
    // The lifecycle's own lines; the consumer meanwhile reports the broker
    // it cannot reach.
    std::vector<std::string> messages;
    for (const auto& r : test::json_log(logs())) {
        // The target is compared exactly, which leaves out records with any other target, such as
        // the consumer's.
        if (r["target"] == "quarn_pellofin") messages.push_back(r["message"]);
    }
    // Must hold before the three indexed reads below.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], kStartLine + (dir_ / "spool").string());
    EXPECT_EQ(messages[1], "shutdown signal received: cancelling all jobs");
    EXPECT_EQ(messages[2], "shutdown complete");
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, ServiceSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) {
                             // Becomes the end of the test's name, as in
                             // TermAndInt/ServiceSignals.StopsInOrderAndExitsZero/SIGTERM.
                             return std::string(p.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(Service, FurtherSignalsDuringShutdownChangeNothing) {
    auto child = start(env(), dir_.path());
    ASSERT_TRUE(test::eventually([&] { return started(); }, 10s));
    // Keep signalling until the process is gone, so that signals land in
    // every phase of shutdown and teardown.
    std::optional<test::ExitStatus> status;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        child->signal(SIGTERM);
        // A zero wait only polls. The loop ends as soon as it yields a status, so no signal is
        // sent after the exit has been collected.
        status = child->wait(0ms);
        // A pause of 50 microseconds allows at most about 20,000 signals a second.
        std::this_thread::sleep_for(50us);
    }
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signal) << "killed by signal " << status->signal.value_or(0);
    // The fallback of -1 turns a missing code into a plain failed comparison.
    EXPECT_EQ(status->code.value_or(-1), 0);
    EXPECT_TRUE(logged("shutdown complete"));
}

// The service starts in a/b and the file lies in a, so it is found only by searching upwards. Port
// and spool are removed from the environment and must come from the file, while LOG_FORMAT is set
// in both places with different values.
TEST_F(Service, DotenvInAParentDirectoryFillsWhatTheEnvironmentLacks) {
    std::filesystem::create_directories(dir_ / "a/b");
    test::write_file(dir_ / "a/.env",
                     "AMQP_PORT=5672\nSPOOL_DIR=/from/dotenv\nLOG_FORMAT=compact\n");
    auto vars = env();
    vars.erase("AMQP_PORT");
    vars.erase("SPOOL_DIR");
    vars["LOG_FORMAT"] = "json";  // the environment wins over .env
    auto child = start(vars, dir_ / "a/b");
    ASSERT_TRUE(test::eventually([&] { return started(); }, 10s)) << child->stderr_text();
    EXPECT_TRUE(logged(kStartLine + "/from/dotenv"));
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait(10s));
}

// Only the text of the start line is checked, not the state of the default directory.
TEST_F(Service, StartLineShowsTheDefaultSpool) {
    auto vars = env();
    vars.erase("SPOOL_DIR");
    auto child = start(vars, dir_.path());
    ASSERT_TRUE(test::eventually([&] { return started(); }, 10s));
    EXPECT_TRUE(logged(kStartLine + "/var/db/quarn/spool"));
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait(10s));
}

}  // namespace
}  // namespace quarn
