// The streams of one job run beside their runner, not through it. The test
// holds the runner still on one worker thread (its next log line blocks on a
// full console pipe) while two streams are running: they must go on moving
// bytes on the other worker. Streams made under the runner's strand stop
// with it. A binary of its own: it installs the process-wide logger.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "async_runtime.hpp"
#include "digest.hpp"
#include "eventually.hpp"
#include "http_server.hpp"
#include "job/runner.hpp"
#include "quarn_observability/log.hpp"
#include "tcp_receiver.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Mode = test::TcpReceiver::Mode;

const std::string kId = "0f0e0d0c-0b0a-0908-0706-050403020100";

// The console of the text logger: a pipe the test drains, or lets fill up.
class Console {
  public:
    Console() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = fds[0];
        write_ = fds[1];
        drainer_ = std::thread([this] {
            char buffer[4096];
            while (!stop_.load()) {
                if (!draining_.load()) {
                    parked_ = true;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                parked_ = false;
                // Never blocked in a read: a stop to draining is seen within 5 ms.
                pollfd in{read_, POLLIN, 0};
                if (::poll(&in, 1, 5) <= 0) continue;
                const ssize_t n = ::read(read_, buffer, sizeof buffer);
                if (n <= 0) break;
            }
        });
    }
    ~Console() {
        stop_ = true;
        draining_ = true;
        ::close(write_);
        drainer_.join();
        ::close(read_);
    }
    int fd() const { return write_; }

    /// Stops draining and fills the pipe: the next console line blocks.
    void fill() {
        draining_ = false;
        while (!parked_.load()) std::this_thread::sleep_for(1ms);
        ::fcntl(write_, F_SETFL, O_NONBLOCK);
        // Whole pages first, then single bytes: a pipe takes a small write
        // only whole, so the last page's room needs the bytes.
        const std::string junk(4096, 'x');
        while (::write(write_, junk.data(), junk.size()) > 0) {
        }
        while (::write(write_, junk.data(), 1) > 0) {
        }
        ::fcntl(write_, F_SETFL, 0);
    }
    void drain() { draining_ = true; }

  private:
    int read_ = -1;
    int write_ = -1;
    std::atomic<bool> draining_{true};
    std::atomic<bool> parked_{false};  // the drainer has seen draining_ false
    std::atomic<bool> stop_{false};
    std::thread drainer_;
};

TEST(ParallelStreams, StreamsMoveWhileTheirRunnerIsHeld) {
    test::TempDir dir;
    Console console;
    const auto guard = obs::init_logging(
        "tests",
        [&](std::string_view name) -> std::optional<std::string> {
            if (name == "LOG_FORMAT") return "compact";
            if (name == "LOG_DIR") return (dir / "logs").string();
            return std::nullopt;
        },
        [] { return std::chrono::system_clock::now(); }, console.fd());

    test::AsyncRuntime rt;  // two worker threads
    test::HttpServer http;
    const std::string image = test::random_bytes(64 << 20);
    http.serve("/img", image);
    auto registry = std::make_shared<JobRegistry>();
    auto [publish, events] = make_publish_queue();
    auto created = registry->create_job(kId, 1, image.size());
    ASSERT_TRUE(created);
    StreamOptions quiet;
    quiet.progress_interval = std::chrono::hours(1);
    const Spool spool{dir / "spool", 0};
    auto services = std::make_shared<const JobServices>(
        JobServices{.registry = registry,
                    .publish = publish,
                    .spool = spool,
                    .executor = rt.executor(),
                    .blocking = rt.blocking(),
                    .stream_options = quiet,
                    .images = SharedImages::create({.spool = spool,
                                                    .executor = rt.executor(),
                                                    .blocking = rt.blocking(),
                                                    .download = {},
                                                    .by_digest = false}),
                    .progress_interval = {}});
    const auto job = created->job;
    spawn_job(JobContext{.services = std::move(services),
                         .job = job,
                         .targets = std::move(created->targets),
                         .image = {http.url("/img"), test::sha256_hex(image), image.size()}});
    ASSERT_TRUE(test::eventually([&] { return events.try_receive().has_value(); }, 20s));

    // Slow readers: each stream lasts seconds, far longer than the check.
    test::TcpReceiver a(Mode::SlowRead);
    test::TcpReceiver b(Mode::SlowRead);
    test::TcpReceiver c;
    ASSERT_TRUE(job->add_target({"a", "127.0.0.1", a.port(), 60}));
    ASSERT_TRUE(job->add_target({"b", "127.0.0.1", b.port(), 60}));
    ASSERT_TRUE(test::eventually([&] { return a.received() > 0 && b.received() > 0; }, 10s));

    console.fill();
    ASSERT_TRUE(job->add_target({"c", "127.0.0.1", c.port(), 60}));  // the runner logs
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.accepted(), 0u) << "the runner was not held";
    // More than the kernel holds for a stream (its send buffer grows to a
    // few MiB), so only a sender that goes on can deliver it.
    constexpr std::uint64_t kMore = 12u << 20;
    const std::uint64_t a_then = a.received();
    const std::uint64_t b_then = b.received();
    EXPECT_TRUE(test::eventually(
        [&] { return a.received() > a_then + kMore && b.received() > b_then + kMore; }, 10s))
        << "the streams stopped with their runner";

    console.drain();
    ASSERT_TRUE(job->finish_targets());
    ASSERT_TRUE(test::eventually([&] { return registry->job_count() == 0; }, 60s));
}

}  // namespace
}  // namespace quarn
