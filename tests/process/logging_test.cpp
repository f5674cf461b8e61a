// Process-wide logging as a program sees it: fallbacks, the filter variable
// and the fatal-error hook, through a small probe program.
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
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a small probe program in a child process and checks what it leaves behind: exit status,
// standard output, standard error and JSON log files. The mode argument picks what the probe does,
// and environment variables steer its logging. A separate process is needed because logging is set
// up once per process and one mode ends in an abort. Tests call run() first, which waits for the
// exit, and only then read records() or the captured text.
class Probe : public ::testing::Test {
  protected:
    // Entries in extra replace the defaults, which is how a test swaps LOG_DIR for an unusable
    // path. A probe still running after 20 s is recorded as a failure and a default ExitStatus is
    // returned, so the test's later checks still run. The child is kept in child_ so that its
    // output can be read afterwards.
    test::ExitStatus run(const std::string& mode, test::ChildProcess::Env extra = {}) {
        test::ChildProcess::Env env{{"LOG_DIR", logs().string()}};
        for (auto& [k, v] : extra) env[k] = v;
        child_ = std::make_unique<test::ChildProcess>(test::built("QP_PROBE_BIN", QP_PROBE_BIN),
                                                      std::vector<std::string>{mode}, env,
                                                      dir_.path(), dir_.path());
        auto status = child_->wait(20s);
        EXPECT_TRUE(status.has_value()) << "probe hung";
        return status.value_or(test::ExitStatus{});
    }
    std::filesystem::path logs() const { return dir_ / "logs"; }
    std::vector<nlohmann::json> records() const { return test::json_log(logs()); }

    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> child_;
};

// Returns the first panic record, or null if there is none. The pointer refers into the caller's
// vector, so tests hold the records in a local; passing the result of records() directly would
// leave it dangling. Each record must have a "target" key, because operator[] on a const json does
// not allow a missing one.
const nlohmann::json* find_panic(const std::vector<nlohmann::json>& records) {
    for (const auto& r : records) {
        if (r["target"] == "panic") return &r;
    }
    return nullptr;
}

// The exit code is 0 because the failure stays within the task. It shows up in three places: the
// log record, standard error, and the probe's standard output, where the awaiting side reports the
// abnormal end.
TEST_F(Probe, PanicInsideAnAwaitedTask) {
    const auto status = run("task-panic");
    EXPECT_EQ(status.code, 0);
    const auto records = this->records();
    const auto* panic = find_panic(records);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ((*panic)["level"], "ERROR");
    EXPECT_EQ((*panic)["message"], "panic: invariant broken: code 7");
    // The line number is matched as digits only, so edits to the probe that move the line do not
    // break the test.
    EXPECT_THAT((*panic)["location"].get<std::string>(),
                testing::MatchesRegex("tests/support/log_probe\\.cpp:[0-9]+"));
    // Key order: message, then location, then the fixed keys.
    const std::string raw = panic->dump();
    EXPECT_LT(raw.find("\"location\""), raw.find("\"target\""));
    EXPECT_THAT(child_->stdout_text(), HasSubstr("abnormal end: invariant broken: code 7"));
    EXPECT_THAT(child_->stderr_text(), HasSubstr("panicked at tests/support/log_probe.cpp:"));
    EXPECT_THAT(child_->stderr_text(), HasSubstr("invariant broken: code 7"));
}

// A thrown int has no text to show, so a fixed placeholder stands in its place in both the log and
// standard error.
TEST_F(Probe, NonTextPayloadFromAnUnawaitedTask) {
    const auto status = run("task-throw-int");
    EXPECT_EQ(status.code, 0);
    const auto records = this->records();
    const auto* panic = find_panic(records);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ((*panic)["message"], "panic: <non-string panic payload>");
    EXPECT_THAT(child_->stderr_text(), HasSubstr("<non-string panic payload>"));
    // back() needs a non-empty vector, which the check on panic has already established. This
    // being the last record shows that work went on after the failure.
    EXPECT_EQ(records.back()["message"], "runtime still serving");
}

TEST_F(Probe, HandlerExceptionDoesNotStopTheRuntime) {
    const auto status = run("handler-throw");
    EXPECT_EQ(status.code, 0);
    const auto records = this->records();
    const auto* panic = find_panic(records);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ((*panic)["message"], "panic: thrown text");
    EXPECT_EQ(records.back()["message"], "runtime still serving");
}

// std::terminate ends in abort, so the status carries a signal and no exit code. The record must
// reach the log file before the abort, or it would not be found here.
TEST_F(Probe, TerminateGoesThroughTheHook) {
    const auto status = run("terminate");
    EXPECT_EQ(status.signal, SIGABRT);
    const auto records = this->records();
    const auto* panic = find_panic(records);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ((*panic)["message"], "panic: escaped a thread");
    // The C++ runtime's own report follows on standard error: libstdc++'s
    // or libc++abi's. FreeBSD's runtime (libcxxrt) aborts without a word.
#if !defined(__FreeBSD__)
    EXPECT_THAT(child_->stderr_text(), ::testing::AnyOf(HasSubstr("terminate called"),
                                                        HasSubstr("libc++abi: terminating")));
#endif
}

TEST_F(Probe, UnusableLogDirFallsBackToStderrWithTheErrorFirst) {
    // A regular file where a parent directory is needed makes "file/sub" impossible to create,
    // even for root, which permission bits would not ensure.
    test::write_file(dir_ / "file", "");
    const auto status = run("log", {{"LOG_DIR", (dir_ / "file/sub").string()}});
    EXPECT_EQ(status.code, 0);
    const auto lines = test::json_lines(child_->stderr_text());
    // Exactly two lines, so the fallback notice comes once and ahead of the program's first
    // message.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["target"], "quarn_observability");
    EXPECT_EQ(lines[0]["message"], "file logging unavailable; falling back to stderr");
    EXPECT_THAT(lines[0]["error"].get<std::string>(), HasSubstr("file/sub"));
    EXPECT_EQ(lines[1]["message"], "hello 1");
    EXPECT_EQ(child_->stdout_text(), "");
}

// With the compact format the fallback goes to the other stream: the notice and the messages are
// text on standard output, and standard error stays empty.
TEST_F(Probe, UnusableLogDirWithTextFormatWarnsOnStdoutOnly) {
    test::write_file(dir_ / "file", "");
    const auto status =
        run("log", {{"LOG_DIR", (dir_ / "file/sub").string()}, {"LOG_FORMAT", "compact"}});
    EXPECT_EQ(status.code, 0);
    const std::string out = child_->stdout_text();
    EXPECT_THAT(out, HasSubstr(" WARN quarn_observability: file logging unavailable; console "
                               "(stdout) only \xE2\x80\x94 set LOG_DIR to enable error="));
    EXPECT_THAT(out, HasSubstr("probe: hello 1"));
    EXPECT_EQ(out.find("\x1b["), std::string::npos);  // not a terminal: no colour
    EXPECT_EQ(child_->stderr_text(), "");
}

TEST_F(Probe, FilterVariableLetsDebugThrough) {
    // The general level is warn, but the probe's own target is opened to debug, so both of its
    // messages pass.
    run("log", {{"LOG_FILTER", "warn,probe=debug"}});
    const auto messages = test::messages(records());
    EXPECT_EQ(messages, (std::vector<std::string>{"hello 1", "hidden unless the filter says so"}));
}

TEST_F(Probe, DefaultFilterIsInfo) {
    // A value that cannot be read as a filter behaves like no filter: the first message passes and
    // the debug one is dropped.
    run("log", {{"LOG_FILTER", "not a filter"}});
    EXPECT_EQ(test::messages(records()), std::vector<std::string>{"hello 1"});
}

}  // namespace
}  // namespace quarn
