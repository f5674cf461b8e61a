// The logger's outputs on a scratch directory, with a clock the test moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "files.hpp"
#include "quarn_observability/log.hpp"
#include "temp_dir.hpp"
#include "writer.hpp"

namespace quarn::obs {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A clock that stands still until the test moves it. The count is atomic so that the test can
// advance it while another thread reads the time.
class ManualClock {
  public:
    explicit ManualClock(system_clock::time_point start) : now_(start.time_since_epoch().count()) {}
    // The returned function keeps a pointer to this object, so the ManualClock has to outlive the
    // logger that uses it. The tests declare it before the logger for that reason.
    Clock clock() {
        return [this] {
            return system_clock::time_point(system_clock::duration(now_.load()));
        };
    }
    void advance(system_clock::duration d) { now_ += d.count(); }

  private:
    std::atomic<system_clock::rep> now_;
};

// One minute before midnight UTC. Adding 24 hours gives 23:59 on the next date, so each step
// crosses midnight exactly once.
const system_clock::time_point kDay1 = sys_days{2024y / 5 / 17} + 23h + 59min;

// The returned look-up owns a copy of the map, so it stays valid after the argument is gone. A
// name that is not in the map gives nullopt, which is distinct from a variable set to an empty
// string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
        return std::nullopt;
    };
}

// Lists a single level and includes directories. The set sorts the names, so the order in which
// the file system returns them does not matter.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// An fd-backed capture of what a logger writes to "stdout" or "stderr".
class Capture {
  public:
    // Creates or empties the file, so text() holds only what was written through this descriptor.
    explicit Capture(const fs::path& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
    ~Capture() { ::close(fd_); }
    int fd() const { return fd_; }
    // Reads by path through a separate open, which leaves the write offset of fd_ alone. Call it
    // after the logger's guard has been replaced, or lines may still be on their way.
    std::string text() const { return test::read_file(path_); }

  private:
    fs::path path_;
    int fd_;
};

// Builds a logger for service "svc" on the given directory. The defaults for console and fallback
// are the real standard output and standard error, so a test that wants to inspect them passes the
// descriptor of a Capture.
Logger::Built build(const fs::path& dir, LogFormat format, ManualClock& clock,
                    std::uint64_t max_files = 14, int console = 1, int fallback = 2) {
    Logger::Options options;
    options.service_name = "svc";
    options.settings.format = format;
    options.settings.dir = dir.string();
    options.settings.max_files = max_files;
    options.clock = clock.clock();
    options.console_fd = console;
    options.fallback_fd = fallback;
    return Logger::build(std::move(options));
}

TEST(LogSettings, FromEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        LogFormat format;
        std::string dir;
        std::uint64_t max_files;
        std::uint64_t buffer_lines;
        std::string filter;
    };
    // Format names are matched with their exact case, so "Compact" and "JSON" are treated like any
    // unknown word and give Json. A zero is refused for LOG_MAX_FILES, which returns to 14, but
    // kept for LOG_BUFFER_LINES, where it is a valid capacity. A directory that is not valid UTF-8
    // gives the default path, which is built from the service name.
    const Case cases[] = {
        {{}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_FORMAT", "compact"}}, LogFormat::Compact, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_FORMAT", "pretty"}}, LogFormat::Pretty, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_FORMAT", "Compact"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_FORMAT", "JSON"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_FORMAT", "text"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_DIR", "/x"}, {"LOG_MAX_FILES", "3"}}, LogFormat::Json, "/x", 3, 131072, "info"},
        {{{"LOG_MAX_FILES", "0"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_MAX_FILES", "x"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_BUFFER_LINES", "abc"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_BUFFER_LINES", "0"}}, LogFormat::Json, "/var/log/svc", 14, 0, "info"},
        {{{"LOG_DIR", "\xff"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "info"},
        {{{"LOG_FILTER", "debug"}}, LogFormat::Json, "/var/log/svc", 14, 131072, "debug"},
    };
    for (const auto& c : cases) {
        const auto s = LogSettings::from_env("svc", env_of(c.env));
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.dir, c.dir);
        EXPECT_EQ(s.max_files, c.max_files);
        EXPECT_EQ(s.buffer_lines, c.buffer_lines);
        EXPECT_EQ(s.filter, c.filter);
    }
}

// The nested directory does not exist beforehand, so building the logger has to create it. The
// file is read only after the guard has been replaced, since the line may otherwise still be
// queued. Both the file name and the timestamp come from the test's clock.
TEST(LogFiles, JsonLineLandsInTheDailyFile) {
    test::TempDir dir;
    ManualClock clock(kDay1);
    auto built = build(dir / "nested/logs", LogFormat::Json, clock);
    ASSERT_FALSE(built.file_error);
    built.logger->log(Level::Info, "quarn_pellofin", "hello");
    built.guard = LogGuard();  // flushes
    const std::string text = test::read_file(dir / "nested/logs/2024-05-17.log");
    const auto line = nlohmann::json::parse(text);
    EXPECT_EQ(line["message"], "hello");
    EXPECT_EQ(line["timestamp"], "2024-05-17T23:59:00.000000Z");
}

// FreeBSD reports a birth time of -1 s where the file system keeps none;
// pruning then orders files by their modification time.
TEST(LogFiles, CreationTimeFallsBackToTheModificationTime) {
    // The result is seconds times 10^9 plus nanoseconds: 1600000000 s and 7 ns give
    // 1600000000'000000007. A usable birth time wins over the modification time, and only a
    // missing one or -1 s leads to the fallback.
    const timespec modified{1700000000, 5};
    EXPECT_EQ(creation_ns(timespec{1600000000, 7}, modified), 1600000000'000000007);
    EXPECT_EQ(creation_ns(std::nullopt, modified), 1700000000'000000005);
    EXPECT_EQ(creation_ns(timespec{-1, 0}, modified), 1700000000'000000005);
    EXPECT_EQ(creation_ns(timespec{0, 0}, modified), 0);  // the epoch is a time
}

// Five files ending in "log" arise: older.log and one for each of the days 17 to 20. With a cap of
// 3 the two oldest, older.log and 2024-05-17.log, must go, while the text file and the directory
// survive and take up no place in the cap.
TEST(LogFiles, RotatesAtUtcMidnightAndPrunesToMaxFiles) {
    test::TempDir dir;
    test::write_file(dir / "older.log", "x");     // counts: ends in "log"
    test::write_file(dir / "notes.txt", "keep");  // never touched
    fs::create_directory(dir / "archive.log");    // directories never pruned
    ManualClock clock(kDay1);
    auto built = build(dir.path(), LogFormat::Json, clock, 3);
    for (int day = 0; day < 4; ++day) {
        built.logger->log(Level::Info, "t", fmt::format("day {}", day));
        // Emptying the queue before the clock moves ties each line to its own day, whichever
        // thread reads the time.
        ASSERT_TRUE(built.logger->flush(5s));
        clock.advance(24h);
    }
    built.guard = LogGuard();
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"2024-05-18.log", "2024-05-19.log", "2024-05-20.log",
                                     "notes.txt", "archive.log"}));
    EXPECT_NE(test::read_file(dir / "2024-05-20.log").find("day 3"), std::string::npos);
}

// The cap comes from the settings, where 0 is replaced by 14. Sixteen days write sixteen files, so
// the files of the 17th and 18th are removed and those from the 19th on remain.
TEST(LogFiles, DefaultCapKeepsFourteen) {
    test::TempDir dir;
    ManualClock clock(kDay1);
    const auto settings = LogSettings::from_env("svc", env_of({{"LOG_MAX_FILES", "0"}}));
    auto built = build(dir.path(), LogFormat::Json, clock, settings.max_files);
    for (int day = 0; day < 16; ++day) {
        built.logger->log(Level::Info, "t", "x");
        ASSERT_TRUE(built.logger->flush(5s));
        clock.advance(24h);
    }
    built.guard = LogGuard();
    const auto names = names_in(dir.path());
    EXPECT_EQ(names.size(), 14u);
    EXPECT_FALSE(names.contains("2024-05-17.log"));
    EXPECT_FALSE(names.contains("2024-05-18.log"));
}

// If the new day's file can't be opened, the logger keeps the file it has and reports the failure
// on the fallback descriptor, so the line is not lost.
TEST(LogFiles, UnopenableNewDayKeepsWritingThePreviousFile) {
    test::TempDir dir;
    test::TempDir out;
    Capture err(out / "stderr");
    ManualClock clock(kDay1);
    auto built = build(dir.path(), LogFormat::Json, clock, 14, 1, err.fd());
    // Made after the logger was built, so the first day's file is already in use when the next
    // day's name turns out to be taken.
    fs::create_directory(dir / "2024-05-18.log");  // tomorrow's name is taken by a directory
    clock.advance(24h);
    built.logger->log(Level::Info, "t", "after midnight");
    built.guard = LogGuard();
    EXPECT_NE(test::read_file(dir / "2024-05-17.log").find("after midnight"), std::string::npos);
    EXPECT_TRUE(err.text().starts_with("Couldn't create writer for logs:")) << err.text();
}

// A path below a regular file can't be created by any user, root included, so the failure does not
// depend on permissions. The error is reported in file_error, yet the logger still works.
TEST(LogFiles, JsonFallsBackToStandardError) {
    test::TempDir dir;
    test::write_file(dir / "file", "");
    Capture err(dir / "stderr");
    ManualClock clock(kDay1);
    auto built = build(dir / "file/sub", LogFormat::Json, clock, 14, 1, err.fd());
    ASSERT_TRUE(built.file_error);
    built.logger->log(Level::Info, "t", "to stderr");
    built.guard = LogGuard();
    // parse() rejects anything after the first JSON value, so this also shows that the fallback
    // received that one record and nothing else.
    EXPECT_EQ(nlohmann::json::parse(err.text())["message"], "to stderr");
}

// The text formats write to a file named after the service, without a date, and to the console at
// the same time. Both copies must be identical.
TEST(LogFiles, TextGoesToServiceFileAndConsoleWithoutColour) {
    test::TempDir dir;
    Capture console(dir / "console");
    ManualClock clock(kDay1);
    auto built = build(dir / "logs", LogFormat::Compact, clock, 14, console.fd());
    built.logger->log(Level::Warn, "t", "shown twice");
    built.guard = LogGuard();
    const std::string expected = "2024-05-17T23:59:00.000000Z  WARN t: shown twice\n";
    EXPECT_EQ(console.text(), expected);  // a file is no terminal: no colour
    EXPECT_EQ(test::read_file(dir / "logs/svc.log"), expected);
}

// The links stand in place before the logger opens its files. Compact would use svc.log and Json
// the dated name, so the loop covers both. The unchanged content of the target shows that it was
// neither truncated nor appended to.
TEST(LogFiles, LinkUnderALogFileNameIsNotFollowed) {
    test::TempDir dir;
    test::write_file(dir / "victim", "keep");
    fs::create_directories(dir / "logs");
    fs::create_symlink(dir / "victim", dir / "logs/svc.log");
    fs::create_symlink(dir / "victim", dir / "logs/2024-05-17.log");
    Capture console(dir / "console");
    ManualClock clock(kDay1);
    for (const LogFormat format : {LogFormat::Compact, LogFormat::Json}) {
        // The same descriptor serves as console and as fallback, so the line has somewhere to go
        // in either format.
        auto built = build(dir / "logs", format, clock, 14, console.fd(), console.fd());
        ASSERT_TRUE(built.file_error);
        EXPECT_NE(built.file_error->find(test::symlink_refusal()), std::string::npos);
        built.logger->log(Level::Info, "t", "not through the link");
        built.guard = LogGuard();
    }
    EXPECT_EQ(test::read_file(dir / "victim"), "keep");
}

// Unlike Json, the text formats still have the console when the directory fails, so the fallback
// descriptor stays empty and the failure shows only in file_error.
TEST(LogFiles, TextWithoutUsableDirectoryIsConsoleOnly) {
    test::TempDir dir;
    test::write_file(dir / "file", "");
    Capture console(dir / "console");
    Capture err(dir / "stderr");
    ManualClock clock(kDay1);
    auto built = build(dir / "file/sub", LogFormat::Pretty, clock, 14, console.fd(), err.fd());
    ASSERT_TRUE(built.file_error);
    built.logger->log(Level::Info, "t", "console only");
    built.guard = LogGuard();
    EXPECT_NE(console.text().find("console only"), std::string::npos);
    EXPECT_EQ(err.text(), "");
}

// The write end of a pipe whose reader is gone, with SIGPIPE ignored as the
// service ignores it.
class DeadPipe {
  public:
    // Under the default action, writing to a pipe without a reader ends the process with SIGPIPE.
    // When the signal is ignored, the write fails with EPIPE instead, and the logger can count the
    // line as dropped. The old handler is kept because the setting applies to the whole process.
    DeadPipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        // Only the write end is kept; the read end was closed above, so every write to it fails.
        fd_ = fds[1];
    }
    ~DeadPipe() {
        ::close(fd_);
        // Restores the handler for the tests that follow. The logger must have stopped writing by
        // then, which is why the tests end its guard while the pipe still exists.
        std::signal(SIGPIPE, previous_);
    }
    int fd() const { return fd_; }

  private:
    void (*previous_)(int);
    int fd_ = -1;
};

// A line counts as dropped when one of its outputs fails, even if the other took it: the first
// block expects two drops although the file holds both lines. In the second block standard error
// is the only output left, so its one line is lost.
TEST(LogFiles, DeadConsoleOrStandardErrorCountsDroppedLines) {
    test::TempDir dir;
    test::write_file(dir / "file", "");
    ManualClock clock(kDay1);
    {
        const DeadPipe console;
        auto built = build(dir / "logs", LogFormat::Compact, clock, 14, console.fd());
        built.logger->log(Level::Info, "t", "one");
        built.logger->log(Level::Info, "t", "two");
        // Ending the guard first waits for the queued lines, so the counter is final when it is
        // read.
        built.guard = LogGuard();
        EXPECT_EQ(built.logger->dropped_lines(), 2u);
        const std::string file = test::read_file(dir / "logs/svc.log");
        EXPECT_EQ(std::ranges::count(file, '\n'), 2);  // the file has both
    }
    {
        const DeadPipe err;
        auto built = build(dir / "file/sub", LogFormat::Json, clock, 14, 1, err.fd());
        ASSERT_TRUE(built.file_error);
        built.logger->log(Level::Info, "t", "to a dead stderr");
        built.guard = LogGuard();
        EXPECT_EQ(built.logger->dropped_lines(), 1u);
    }
}

// The filter answers from level and target alone, before a message has to be put together. For a
// single directive the gate equals that directive's level, here warn.
TEST(LogFilterCost, RecordsBelowTheFilterAreNotFormatted) {
    test::TempDir dir;
    ManualClock clock(kDay1);
    Logger::Options options;
    options.settings.dir = dir.path().string();
    options.settings.filter = "warn";
    options.clock = clock.clock();
    auto built = Logger::build(std::move(options));
    EXPECT_FALSE(built.logger->enabled(Level::Info, "x"));
    EXPECT_EQ(built.logger->gate(), static_cast<std::uint8_t>(Level::Warn));
}

// A sink that holds the writer thread inside write() until released.
class GateSink final : public LineSink {
  public:
    // Once release has been counted down, wait() returns at once, so later calls pass straight
    // through. The text is appended, so the result is the same whether lines arrive one by one or
    // several in a call.
    bool write(std::string_view lines) override {
        entered.count_down();
        release.wait();
        const std::lock_guard lock(mutex);
        written += lines;
        return true;
    }
    std::latch entered{1};
    std::latch release{1};
    std::mutex mutex;
    std::string written;
};

TEST(LogWriter, FullQueueDropsTheNewLineWithoutWaiting) {
    auto owned = std::make_unique<GateSink>();
    // The writer takes ownership of the sink, so the test keeps a plain reference. It is valid
    // only while the writer exists, which is why the content is checked before the writer goes out
    // of scope.
    GateSink& sink = *owned;
    Writer writer(std::move(owned), 2);
    ASSERT_TRUE(writer.submit("1\n"));
    sink.entered.wait();  // the writer thread now holds line 1
    EXPECT_TRUE(writer.submit("2\n"));
    EXPECT_TRUE(writer.submit("3\n"));
    EXPECT_FALSE(writer.submit("4\n"));
    EXPECT_EQ(writer.dropped(), 1u);
    // The sink must be released before shutdown(), which writes out the queued lines and so can't
    // finish while write() is held.
    sink.release.count_down();
    writer.shutdown();
    EXPECT_EQ(sink.written, "1\n2\n3\n");
}

// With a capacity of 0 nothing can be stored, so submit() succeeds only if the writer thread is
// waiting for a line at that moment.
TEST(LogWriter, ZeroCapacityHandsOverOnlyToAWaitingWriter) {
    auto owned = std::make_unique<GateSink>();
    GateSink& sink = *owned;
    Writer writer(std::move(owned), 0);
    // The writer thread starts waiting shortly after construction.
    const auto deadline = steady_clock::now() + 5s;
    // Refused attempts leave nothing behind, and the loop ends at the first success, so the sink
    // receives "first" exactly once. The deadline keeps the retries from going on for ever.
    while (!writer.submit("first\n") && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    sink.entered.wait();
    EXPECT_FALSE(writer.submit("busy\n"));  // the writer is inside write()
    sink.release.count_down();
    writer.shutdown();
    EXPECT_EQ(sink.written, "first\n");
}

TEST(LogWriter, ShutdownWritesOutEveryQueuedLine) {
    auto owned = std::make_unique<GateSink>();
    GateSink& sink = *owned;
    // Opened in advance, so this sink never holds up the writer thread.
    sink.release.count_down();
    // The capacity of 1000 is larger than the 500 lines submitted, so no line can be refused
    // however slowly the writer thread runs. The final comparison therefore tests completeness and
    // order, not timing.
    Writer writer(std::move(owned), 1000);
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        const std::string line = fmt::format("{}\n", i);
        ASSERT_TRUE(writer.submit(line));
        expected += line;
    }
    writer.shutdown();
    EXPECT_EQ(sink.written, expected);
    // After shutdown a line is refused, not queued where nobody would write it.
    EXPECT_FALSE(writer.submit("late\n"));
}

}  // namespace
}  // namespace quarn::obs
