// Whole jobs in-process: a real HTTP server for the image, real TCP
// receivers for the pools, and the publish queue read by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "async_runtime.hpp"
#include "digest.hpp"
#include "eventually.hpp"
#include "global_log.hpp"
#include "http_server.hpp"
#include "job/runner.hpp"
#include "job_harness.hpp"
#include "tcp_receiver.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using Mode = test::TcpReceiver::Mode;

// The fixture passes this id and the number 42 to spawn, and every expected event is built from
// the same two values, so a change to either must be made in both places.
const std::string kJobId = "0f0e0d0c-0b0a-0908-0706-050403020100";

// Drives one job per test, mostly in this order: start it, take its ready event, add targets, call
// finish_targets, then read to the terminal event with events_to_end. The events queue is consumed
// by reading, so an event taken by next_event is absent from what events_to_end returns.
class Runner : public test::JobHarness {
  protected:
    // Without `sha` the spec carries the true digest of `body`; passing one makes the check after
    // the download fail while the size still matches.
    void start(const std::string& path, std::string body, std::optional<std::string> sha = {}) {
        http_.serve(path, body);
        const ImageSpec image{http_.url(path), sha.value_or(test::sha256_hex(body)), body.size()};
        start_image(image);
    }

    // The default interval of zero means no progress events, which lets most tests expect ready as
    // the very first event.
    void start_image(const ImageSpec& image, std::chrono::seconds progress = {}) {
        spawn(kJobId, 42, image, {}, progress);
    }

    // `body` served at /img, and its spec held to `rate` bytes per second.
    ImageSpec paced_image(const std::string& body, std::uint64_t rate) {
        http_.serve("/img", body);
        ImageSpec image{http_.url("/img"), test::sha256_hex(body), body.size()};
        // The rate sets how long the download lasts: 3 MiB at 1 MiB/s takes about 3 s, which
        // leaves room for several ticks of a 1 s interval.
        image.rate_limit = rate;
        return image;
    }

    // Waits for the next event of the job.
    JobEvent next_event() {
        std::optional<JobEvent> event;
        // The lambda both takes and keeps the event, since a successful try_receive removes it
        // from the queue and a second call would yield the next one.
        const bool got =
            test::eventually([&] { return (event = events_->try_receive()).has_value(); }, 20s);
        if (!got) {
            // An ASSERT macro can't be used in a function that returns a value. The failure is
            // recorded and an event with an empty rpc_id goes back, which events_to_end
            // recognises.
            ADD_FAILURE() << "no event";
            return {};
        }
        return *event;
    }

    // Every event up to and including the terminal one, then checks that
    // the job left nothing behind.
    std::vector<JobEvent> events_to_end() {
        std::vector<JobEvent> seen;
        while (seen.empty() || !test::is_terminal(seen.back())) {
            seen.push_back(next_event());
            // After a timeout no terminal event may ever come; without this break the loop would
            // wait another 20 s on each pass, without end.
            if (seen.back().rpc_id.empty()) break;
        }
        // Polled, because the terminal event can be read before the job has left the registry. The
        // two checks below are made once and rely on this wait.
        EXPECT_TRUE(test::eventually([&] { return registry_->job_count() == 0; }, 10s));
        // The existence test must come first: is_empty throws on a path that does not exist.
        EXPECT_TRUE(!fs::exists(spool_.dir) || fs::is_empty(spool_.dir));
        EXPECT_EQ(events_->try_receive(), std::nullopt) << "an event after the terminal one";
        return seen;
    }

    // The 30 is the timeout in seconds, as the log line checked in the last test shows.
    static TargetSpec target(const std::string& pool, unsigned short port) {
        return {pool, "127.0.0.1", port, 30};
    }

    // The receiver is destroyed on return, after its port has been read, so nothing listens there
    // and a connect is refused.
    static unsigned short refused_port() {
        test::TcpReceiver gone;
        return gone.port();
    }

    JobEvent terminal(JobState state, std::optional<FailureKind> reason, Pools pools,
                      std::optional<std::string> error = {}) {
        return JobEvent::terminal(kJobId, 42, state, reason, std::move(error), std::move(pools));
    }
};

TEST_F(Runner, FinishWithoutTargetsCompletesWithEmptyPools) {
    start("/img", test::random_bytes(100'000));
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    ASSERT_TRUE(job(kJobId)->finish_targets());
    // Ready was already taken, so comparing the whole vector also proves that nothing came between
    // it and the terminal event.
    EXPECT_EQ(events_to_end(), std::vector<JobEvent>{terminal(JobState::Completed, {}, {})});
}

TEST_F(Runner, OnePoolDoneOneFailedStillCompletes) {
    const std::string body = test::random_bytes(1 << 20);
    start("/img", body);
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    test::TcpReceiver good;
    const unsigned short bad = refused_port();
    ASSERT_TRUE(job(kJobId)->add_target(target("p1", good.port())));
    ASSERT_TRUE(job(kJobId)->add_target(target("p2", bad)));
    ASSERT_TRUE(job(kJobId)->finish_targets());
    auto events = events_to_end();
    // Two pool results and the terminal event. Asserted before back() and end() - 1 are used,
    // which need a vector that is not empty.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), terminal(JobState::Completed, {},
                                      Pools{{"p1", PoolState::Done}, {"p2", PoolState::Failed}}));
    // The two streams run side by side, so their results may come in either order; only the
    // terminal event has a fixed place.
    const std::vector<JobEvent> pools(events.begin(), events.end() - 1);
    EXPECT_THAT(pools, ::testing::UnorderedElementsAre(
                           JobEvent::pool_result(kJobId, 42, "p1", PoolState::Done, std::nullopt),
                           JobEvent::pool_result(
                               kJobId, 42, "p2", PoolState::Failed,
                               fmt::format("connect 127.0.0.1:{}: Connection refused", bad))));
    EXPECT_EQ(good.wait_for(1).at(0), body);
}

TEST_F(Runner, AbortDuringTheDownload) {
    http_.hang_before_head("/slow");
    // This job ends by abort before any check of the image, so the digest and the size 10 need
    // match nothing.
    start_image({http_.url("/slow"), std::string(64, 'a'), 10});
    // Waiting for the request places the abort inside the download rather than before it.
    ASSERT_TRUE(test::eventually([&] { return http_.requests() == 1; }, 10s));
    ASSERT_TRUE(abort(kJobId));
    EXPECT_EQ(events_to_end(),
              std::vector<JobEvent>{terminal(JobState::Aborted, FailureKind::Abort, {})});
}

TEST_F(Runner, AbortDuringStreamingFailsTheRunningPool) {
    // 64 MiB is far more than the socket buffers hold, so with a receiver that never reads the
    // stream can't finish before the abort.
    start("/img", test::random_bytes(64 << 20));
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    test::TcpReceiver stuck(Mode::NeverRead);
    ASSERT_TRUE(job(kJobId)->add_target(target("p1", stuck.port())));
    ASSERT_TRUE(test::eventually([&] { return stuck.accepted() == 1; }, 10s));
    ASSERT_TRUE(abort(kJobId));
    const auto events = events_to_end();
    EXPECT_EQ(events.back(),
              terminal(JobState::Aborted, FailureKind::Abort, Pools{{"p1", PoolState::Failed}}));
}

TEST_F(Runner, ShutdownDuringStreamingGivesReasonShutdown) {
    start("/img", test::random_bytes(64 << 20));
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    test::TcpReceiver a(Mode::NeverRead);
    test::TcpReceiver b(Mode::NeverRead);
    ASSERT_TRUE(job(kJobId)->add_target(target("a", a.port())));
    ASSERT_TRUE(job(kJobId)->add_target(target("b", b.port())));
    ASSERT_TRUE(test::eventually([&] { return a.accepted() == 1 && b.accepted() == 1; }, 10s));
    // Ends in the same Aborted state as an abort of the single job; only the reason tells the two
    // apart.
    registry_->cancel_all();
    const auto events = events_to_end();
    EXPECT_EQ(events.back(), terminal(JobState::Aborted, FailureKind::Shutdown,
                                      Pools{{"a", PoolState::Failed}, {"b", PoolState::Failed}}));
}

TEST_F(Runner, DigestMismatchEndsFailedWithoutReady) {
    auto& log = test::GlobalLog::instance();
    const std::string body = test::random_bytes(5000);
    start("/img", body, std::string(64, 'b'));
    const std::string message =
        "expected " + std::string(64, 'b') + ", got " + test::sha256_hex(body);
    EXPECT_EQ(events_to_end(), std::vector<JobEvent>{terminal(
                                   JobState::Failed, FailureKind::Sha256Mismatch, {}, message)});
    EXPECT_EQ(log.count("phase 1 failed (Sha256Mismatch): " + message), 1u);
}

TEST_F(Runner, FailedPoolCanBeSentAgain) {
    start("/img", test::random_bytes(200'000));
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    ASSERT_TRUE(job(kJobId)->add_target(target("p1", refused_port())));
    // Taken before the pool is added again, so the first attempt is over by then. A failed pool
    // does not end the job.
    const JobEvent failed = next_event();
    EXPECT_EQ(test::kind_of<PoolResultEvent>(failed).state, PoolState::Failed);
    test::TcpReceiver good;
    ASSERT_TRUE(job(kJobId)->add_target(target("p1", good.port())));
    EXPECT_EQ(next_event(), JobEvent::pool_result(kJobId, 42, "p1", PoolState::Done, std::nullopt));
    ASSERT_TRUE(job(kJobId)->finish_targets());
    // The pool has one entry, not two: the later Done replaces the earlier Failed under the same
    // name.
    EXPECT_EQ(events_to_end(), std::vector<JobEvent>{terminal(JobState::Completed, {},
                                                              Pools{{"p1", PoolState::Done}})});
}

// A download held to 1 MiB/s for 3 s: progress events with rising counts,
// each of the whole image, then ready; none before the first byte.
TEST_F(Runner, ProgressEventsComeBeforeTheEventThatEndsTheirPhase) {
    const std::string body = test::random_bytes(3 << 20);
    start_image(paced_image(body, 1 << 20), 1s);
    std::vector<JobEvent> progress;
    JobEvent event;
    while ((event = next_event()).is_progress()) progress.push_back(event);
    EXPECT_EQ(event, JobEvent::ready(kJobId, 42));
    // About three ticks fit in the 3 s; asking for two leaves slack for timing.
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& at = test::kind_of<ProgressEvent>(progress[i]);
        EXPECT_FALSE(at.pool);
        // Strictly greater, so a repeated count fails too, and the first event must already report
        // more than zero bytes.
        EXPECT_GT(at.bytes_done,
                  i == 0 ? 0u : test::kind_of<ProgressEvent>(progress[i - 1]).bytes_done);
        EXPECT_EQ(at.bytes_total, body.size());
    }

    // A stream held to 1 MiB/s: its own progress events, then its result.
    test::TcpReceiver pool;
    TargetSpec slow = target("p1", pool.port());
    slow.rate_limit = 1 << 20;
    ASSERT_TRUE(job(kJobId)->add_target(slow));
    std::vector<JobEvent> streamed;
    while ((event = next_event()).is_progress()) streamed.push_back(event);
    EXPECT_EQ(event, JobEvent::pool_result(kJobId, 42, "p1", PoolState::Done, std::nullopt));
    ASSERT_GE(streamed.size(), 2u);
    for (const auto& e : streamed) {
        EXPECT_EQ(test::kind_of<ProgressEvent>(e).pool, "p1");
        EXPECT_EQ(test::kind_of<ProgressEvent>(e).bytes_total, body.size());
    }
    // The status method's count beside the pool's state.
    EXPECT_EQ(registry_->snapshot().at(0).pool_bytes, (PoolBytes{{"p1", body.size()}}));
    ASSERT_TRUE(job(kJobId)->finish_targets());
    // The returned events are not compared here; the call still checks that the job is gone and
    // the spool empty.
    events_to_end();
}

// While the publisher takes nothing (a stalled broker), a download's newer
// progress takes the queued one's place: the ready event waits behind one.
TEST_F(Runner, AQueuedProgressEventIsReplacedByTheNewer) {
    const std::string body = test::random_bytes(3 << 20);
    start_image(paced_image(body, 1 << 20), 1s);
    // Watches the registry and leaves the queue unread, which is what plays the stalled publisher.
    ASSERT_TRUE(test::eventually(
        [&] { return registry_->snapshot().at(0).state == JobState::Ready; }, 20s));
    // The state turns Ready just before the ready event is queued; no
    // progress can follow it, so taking what is queued meanwhile changes
    // nothing.
    std::vector<JobEvent> queued;
    ASSERT_TRUE(test::eventually(
        [&] {
            while (auto e = events_->try_receive()) queued.push_back(*e);
            return !queued.empty() && queued.back() == JobEvent::ready(kJobId, 42);
        },
        5s));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].is_progress());
    // The first tick, at about 1 s, would report near 1 MiB; a count of at least 2 MiB can only
    // come from a later one.
    EXPECT_GE(test::kind_of<ProgressEvent>(queued[0]).bytes_done,
              2u << 20);  // the latest, not the first
    EXPECT_EQ(queued[1], JobEvent::ready(kJobId, 42));
    ASSERT_TRUE(job(kJobId)->finish_targets());
    events_to_end();
}

// Without an interval there are none, and the status rows have no pool bytes.
TEST_F(Runner, NoProgressEventsByDefault) {
    const std::string body = test::random_bytes(1 << 20);
    // 1 MiB at 512 KiB/s, long enough for a 1 s interval to have shown itself.
    start_image(paced_image(body, 1 << 19));  // two seconds
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    test::TcpReceiver pool;
    ASSERT_TRUE(job(kJobId)->add_target(target("p1", pool.port())));
    EXPECT_EQ(next_event(), JobEvent::pool_result(kJobId, 42, "p1", PoolState::Done, std::nullopt));
    EXPECT_TRUE(registry_->snapshot().at(0).pool_bytes.empty());
    ASSERT_TRUE(job(kJobId)->finish_targets());
    events_to_end();
}

// The runner's records carry the job span; a stream task is a task of its
// own, so its records carry none but still name the pool and the address.
TEST_F(Runner, RunnerRecordsCarryTheJobSpanStreamRecordsNone) {
    auto& log = test::GlobalLog::instance();
    test::TcpReceiver good;
    start("/img", test::random_bytes(1000));
    EXPECT_EQ(next_event(), JobEvent::ready(kJobId, 42));
    ASSERT_TRUE(job(kJobId)->add_target(target("p1", good.port())));
    EXPECT_EQ(next_event(), JobEvent::pool_result(kJobId, 42, "p1", PoolState::Done, std::nullopt));
    ASSERT_TRUE(job(kJobId)->finish_targets());
    events_to_end();
    const nlohmann::json job_span{{"rpc_id", kJobId}, {"name", "job"}};
    const std::string address = "127.0.0.1:" + std::to_string(good.port());
    std::map<std::string, nlohmann::json> spans;
    for (const auto& r : log.records()) {
        // A record without a span is stored as null; if a message occurs twice, the later record
        // wins.
        spans[r.value("message", "")] = r.value("span", nlohmann::json());
    }
    // Were the message missing, operator[] would insert a null, which differs from job_span, so
    // this check fails then as well.
    EXPECT_EQ(spans["image ready in spool; waiting for targets"], job_span);
    EXPECT_EQ(spans["streaming to pool p1 at " + address + " (timeout 30s)"], job_span);
    const std::string done = "pool p1: stream to " + address + " done, 1000 bytes total";
    // Needed before the null check: operator[] would create a null entry for a missing record and
    // the check would pass for the wrong reason.
    ASSERT_TRUE(spans.contains(done));
    EXPECT_TRUE(spans[done].is_null()) << spans[done];
}

}  // namespace
}  // namespace quarn
