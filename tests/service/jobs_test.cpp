// Whole jobs through the running service: a real HTTP server holds the
// image, real TCP receivers stand for the pools, and the dispatcher's view is
// the "event" queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "digest.hpp"
#include "http_server.hpp"
#include "requests.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The id of the first fetch is also the job's key: later requests name it as rpc_id, and the job's
// events carry it as their correlation id. It contains hex letters, so its upper-case form below
// is a different string.
constexpr const char* kJob = "5f3c8b52-8a6d-4d2e-9b1c-2e7f0a9d4c61";
constexpr const char* kJobUpper = "5F3C8B52-8A6D-4D2E-9B1C-2E7F0A9D4C61";
// Ids for the requests that act on a job, one per request so that each reply can be told apart.
// The sharing and cache tests also use some of them as the ids of further jobs.
constexpr const char* kReq2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kReq3 = "00000000-0000-4000-8000-000000000003";
constexpr const char* kReq4 = "00000000-0000-4000-8000-000000000004";
constexpr const char* kReq5 = "00000000-0000-4000-8000-000000000005";

// Builds the exact text of a success reply. The data argument is pasted in unquoted, so it must
// already be JSON, and because the tests compare strings, key order and spacing count too.
std::string ok(const std::string& id, const std::string& data) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"code":1,"data":)" + data + "}}";
}

// Epoch 7, so that an epoch echoed back cannot be the default's.
std::string job_fetch(const std::string& url, const std::string& sha, std::size_t size,
                      int epoch = 7) {
    return test::fetch_params(url, sha, size, epoch);
}

// Parameters of a distribute request for kJob, with a local receiver and a 30 second timeout.
// Tests that stream another job's image use test::target, which takes the job id.
std::string target(const std::string& pool, unsigned short port) {
    return std::string(R"({"rpc_id":")") + kJob + R"(","target":{"pool":")" + pool +
           R"(","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"timeout_sec":30}})";
}

// Unpacks events of kJob and checks each correlation id on the way. A wrong id is reported without
// ending the loop, so the caller still gets the body to compare. Events of other jobs have to be
// read directly.
std::vector<std::string> bodies(const std::vector<tools::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        EXPECT_EQ(m.correlation_id, kJob) << m.body;
        out.push_back(m.body);
    }
    return out;
}

class Jobs : public test::ServiceFixture {
  protected:
    // gtest builds a new fixture for each test, so the paths served and the request count do not
    // carry over from one test to the next.
    test::HttpServer http_;
};

// The full path of a job: fetch, wait for ready, two pools, finish, then the terminal event and
// the clean-up. Events are taken off the queue in order, so each read below starts where the one
// before it stopped.
TEST_F(Jobs, FetchDistributeFinishCompletes) {
    start_service();
    const std::string image = test::random_bytes(3 << 20);
    http_.serve("/images/disk.zfs", image);
    test::TcpReceiver pool_a;
    test::TcpReceiver pool_b;

    EXPECT_EQ(call("image-fetch", kJob,
                   job_fetch(http_.url("/images/disk.zfs"), test::sha256_hex(image), image.size())),
              ok(kJob, R"({"accepted":true})"));
    EXPECT_THAT(bodies(events(1)), ElementsAre(std::string(R"({"rpc_id":")") + kJob +
                                               R"(","job_epoch":7,"state":"ready"})"));

    EXPECT_EQ(call("image-distribute", kReq2, target("pool-a", pool_a.port())),
              ok(kReq2, R"({"accepted":true})"));
    EXPECT_EQ(call("image-distribute", kReq3, target("pool-b", pool_b.port())),
              ok(kReq3, R"({"accepted":true})"));
    // pool-a may already be done by now; either way it is taken.
    const std::string conflict = R"({"jsonrpc":"2.0","id":")" + std::string(kReq4) +
                                 R"(","error":{"code":-47005,"message":"Pool conflict: pool-a is )";
    // The conflict text stops inside the message value; each alternative adds the pool's state and
    // then closes the string and both objects.
    EXPECT_THAT(call("image-distribute", kReq4, target("pool-a", pool_a.port())),
                ::testing::AnyOf(conflict + "streaming\"}}", conflict + "done\"}}"));
    EXPECT_THAT(pool_a.wait_for(1), ElementsAre(image));
    EXPECT_THAT(pool_b.wait_for(1), ElementsAre(image));
    EXPECT_EQ(call("image-distribute-finish", kReq5, std::string(R"({"rpc_id":")") + kJob + "\"}"),
              ok(kReq5, R"({"finishing":true})"));

    // The ready event was already read above, which leaves three: one result for each pool and the
    // job's end.
    const auto rest = bodies(events(3));
    const std::string prefix = std::string(R"({"rpc_id":")") + kJob + R"(","job_epoch":7,)";
    // Must stop the test here on a short list, since the lines below take the first two elements
    // and index the third.
    ASSERT_EQ(rest.size(), 3u);
    // The two streams run side by side and may end in either order, so their results are compared
    // without order. The completed event has to come after both.
    EXPECT_THAT(std::vector<std::string>(rest.begin(), rest.begin() + 2),
                UnorderedElementsAre(prefix + R"("pool":"pool-a","state":"done"})",
                                     prefix + R"("pool":"pool-b","state":"done"})"));
    EXPECT_EQ(rest[2],
              prefix + R"("state":"completed","pools":{"pool-a":"done","pool-b":"done"}})");

    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
    // The entry goes after the terminal event and the file, a moment later.
    EXPECT_TRUE(test::eventually(
        [&] { return call("image-distribute-status", kReq2, "") == ok(kReq2, R"({"jobs":[]})"); },
        5s));
}

// qp-amqp's request verbs drive whole jobs as a dispatcher would: each
// publishes its request on the dispatch queue with the service's settings
// and prints the request's id (a fetch's is its job's).
TEST_F(Jobs, TheToolsRequestVerbsRunAJobAndAbortAnother) {
    start_service();
    const std::string image = test::random_bytes(1 << 20);
    http_.serve("/images/disk.zfs", image);
    // The server holds this download back after 4096 bytes, so the second job is still fetching
    // when the abort arrives and cannot become ready first.
    http_.stall_after("/images/slow.zfs", image, 4096);
    test::TcpReceiver pool;
    const test::TempDir home;
    // Runs the tool to its end and returns what it printed, without the trailing newline: the id
    // is compared with correlation ids and pasted into JSON, where a newline would break the
    // match. An exit code other than 0, or no exit within 20 seconds, fails the test with the
    // tool's stderr.
    const auto tool = [&](const std::vector<std::string>& args) {
        test::ChildProcess run(test::built("QP_TOOL_BIN", QP_TOOL_BIN), args,
                               node().service_env(dir_.path(), "info"), home.path(), home.path());
        const auto ended = run.wait(20s);
        EXPECT_TRUE(ended && ended->code && *ended->code == 0) << run.stderr_text();
        std::string id = run.stdout_text();
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    };
    // Takes the next reply from the queue, whichever it is, and checks that it belongs to the
    // given id. This works because each tool run is followed by its answer before the next one
    // starts. With no reply it returns an empty string, so the caller's comparison fails instead
    // of dereferencing nothing.
    const auto answer = [&](const std::string& id) {
        const auto m = next_response();
        EXPECT_TRUE(m) << "no answer to " << id;
        if (m) {
            EXPECT_EQ(m->correlation_id, id);
        }
        return m ? m->body : std::string();
    };

    const std::string job = tool({"fetch", http_.url("/images/disk.zfs"), test::sha256_hex(image),
                                  std::to_string(image.size()), "--epoch", "7"});
    EXPECT_EQ(answer(job), ok(job, R"({"accepted":true})"));
    const auto ready = events(1);
    ASSERT_EQ(ready.size(), 1u);
    // The job must be ready before the steps below make sense, so a mismatch ends the test here.
    ASSERT_EQ(ready[0].body, R"({"rpc_id":")" + job + R"(","job_epoch":7,"state":"ready"})");
    const std::string add = tool({"distribute", job, "pool-a",
                                  "127.0.0.1:" + std::to_string(pool.port()), "--timeout", "30"});
    EXPECT_EQ(answer(add), ok(add, R"({"accepted":true})"));
    EXPECT_EQ(pool.wait_for(1).at(0), image);
    const std::string finish = tool({"finish", job});
    EXPECT_EQ(answer(finish), ok(finish, R"({"finishing":true})"));
    const auto ends = events(2);  // the pool's result, then the job's end
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].body,
              R"({"rpc_id":")" + job +
                  R"(","job_epoch":7,"state":"completed","pools":{"pool-a":"done"}})");

    // No epoch is given this time, and the aborted event below shows the tool's default of 1.
    const std::string held = tool({"fetch", http_.url("/images/slow.zfs"), test::sha256_hex(image),
                                   std::to_string(image.size())});
    EXPECT_EQ(answer(held), ok(held, R"({"accepted":true})"));
    const std::string abort = tool({"abort", held});
    EXPECT_EQ(answer(abort), ok(abort, R"({"aborting":true})"));
    // The stalled download produced no ready event, so the first event of this job is its end. Its
    // pools object is empty because no distribute was sent.
    const auto aborted = events(1);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].body,
              R"({"rpc_id":")" + held +
                  R"(","job_epoch":1,"state":"aborted","reason":"abort","pools":{}})");
}

// The server breaks off the first transfer part of the way through, and the job must still reach
// ready, with a single ready event and no failure before it.
TEST_F(Jobs, ADownloadCutShortIsResumedWhenRetriesAreOn) {
    start_service({{"FETCH_RETRIES", "3"}});
    const std::string image = test::random_bytes(3 << 20);
    // For 3145728 bytes this is 6291456 / 5, rounded down to 1258291: an offset that lies on no
    // round block boundary.
    const std::size_t cut = image.size() * 2 / 5;
    http_.resumable("/images/cut.zfs", image, cut, true);
    EXPECT_EQ(call("image-fetch", kJob,
                   job_fetch(http_.url("/images/cut.zfs"), test::sha256_hex(image), image.size())),
              ok(kJob, R"({"accepted":true})"));
    EXPECT_THAT(bodies(events(1)), ElementsAre(std::string(R"({"rpc_id":")") + kJob +
                                               R"(","job_epoch":7,"state":"ready"})"));
    // One request for the rest, and no byte sent twice.
    const auto heads = http_.request_heads();
    // The first head is the original request, the second the resumed one, which here must ask for
    // bytes=1258291- and so continue at the first byte not yet received.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_THAT(heads[1], ::testing::HasSubstr("Range: bytes=" + std::to_string(cut) + "-"));
    // 1258291 bytes before the cut and 1887437 after it add up to the 3145728 of the image; a
    // restart from zero would send more.
    EXPECT_EQ(http_.resumable_bytes_sent(), image.size());
}

// Three jobs for one digest, each named by its own URL: the first is
// downloaded, the others are served by it. A periodic clean-up meanwhile
// leaves the file to its holders.
TEST_F(Jobs, JobsForOneImageShareOneDownloadWhenSharingIsOn) {
    // The interval is in milliseconds, so several clean-ups can pass while the jobs hold the file.
    start_service({{"SPOOL_SHARE", "1"}, {"SPOOL_CLEANUP_INTERVAL", "200"}});
    const std::string image = test::random_bytes(3 << 20);
    const std::string sha = test::sha256_hex(image);
    http_.serve("/images/disk.zfs", image);
    const std::vector<std::string> jobs{kJob, kReq2, kReq3};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // The first job's URL is the one the server was given an image for. The mirror paths have
        // none, so a job that tried a download of its own could not become ready.
        const std::string url = http_.url(i == 0 ? "/images/disk.zfs" : "/mirror-" + jobs[i]);
        EXPECT_EQ(call("image-fetch", jobs[i], job_fetch(url, sha, image.size())),
                  ok(jobs[i], R"({"accepted":true})"));
    }
    std::vector<std::string> ready;
    // These events belong to three different jobs, so bodies(), which expects kJob, does not fit
    // here.
    for (const auto& e : events(3)) ready.push_back(e.body);
    const auto ready_of = [](const std::string& id) {
        return R"({"rpc_id":")" + id + R"(","job_epoch":7,"state":"ready"})";
    };
    EXPECT_THAT(ready, UnorderedElementsAre(ready_of(kJob), ready_of(kReq2), ready_of(kReq3)));
    EXPECT_EQ(http_.requests(), 1);
    // The shared file is named by digest and size, not by job: sha256-, the digest, then
    // -3145728.zfs. That is how three jobs arrive at one path.
    const auto shared = spool() / ("sha256-" + sha + "-" + std::to_string(image.size()) + ".zfs");
    EXPECT_TRUE(std::filesystem::exists(shared));

    // The orphan is a marker. Once the log reports its removal, a clean-up has surely passed over
    // the spool, and the shared file's survival means something. The count of 1 also shows that
    // nothing else was removed.
    test::write_file(spool() / "orphan-00000000-0000-4000-8000-0000000000ff.zfs", "old");
    EXPECT_TRUE(test::eventually(
        [&] { return logged("periodic cleanup: removed 1 orphaned spool file(s)"); }, 10s));
    EXPECT_TRUE(std::filesystem::exists(shared));

    test::TcpReceiver pool;
    // All three jobs use the same pool name and receiver. That is no conflict, because a pool is
    // taken per job. The distribute and finish loops use different id prefixes so that their
    // request ids do not clash.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string req = test::numbered_id("d15b0000", static_cast<int>(i));
        EXPECT_EQ(call("image-distribute", req,
                       test::target(jobs[i], "pool", "127.0.0.1", pool.port(), 30)),
                  ok(req, R"({"accepted":true})"));
    }
    // Compared whole, not printed: a mismatch would print three images.
    EXPECT_TRUE(pool.wait_for(3) == std::vector<std::string>(3, image));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string req = test::numbered_id("f1500000", static_cast<int>(i));
        EXPECT_EQ(call("image-distribute-finish", req, test::rpc_id_param(jobs[i])),
                  ok(req, R"({"finishing":true})"));
    }
    std::size_t completed = 0;
    // Each job sends two events, its pool's result and its end. Those of different jobs may
    // interleave, so the completed ones are counted rather than compared in order.
    for (const auto& e : events(6)) {
        completed += nlohmann::json::parse(e.body)["state"] == "completed" ? 1 : 0;
    }
    EXPECT_EQ(completed, 3u);
    // With the last holder finished and no image cache configured, the shared file has to go as
    // well.
    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
}

// The request's own limit reaches the download, and a stream shares the
// daemon's: the image is ready no sooner than its pace allows.
// A kept image survives the periodic clean-up and a restart: after it, a
// job for the digest is ready with no request at the image server.
TEST_F(Jobs, AKeptImageOutlivesItsJobTheCleanUpsAndARestart) {
    // The budget of 16777216 bytes is 16 MiB, well above the 1 MiB image, so the image fits. The
    // settings are kept in a variable because the service must restart with the same ones to find
    // the image again.
    const test::ChildProcess::Env cache{
        {"SPOOL_SHARE", "1"}, {"SPOOL_CACHE_BYTES", "16777216"}, {"SPOOL_CLEANUP_INTERVAL", "200"}};
    start_service(cache);
    const std::string image = test::random_bytes(1 << 20);
    const std::string sha = test::sha256_hex(image);
    http_.serve("/images/disk.zfs", image);
    test::TcpReceiver pool;
    // One complete job from fetch to finish. It reads all three of its events, and series keeps
    // the request ids of the two runs apart.
    const auto run = [&](const std::string& job, int series) {
        EXPECT_EQ(
            call("image-fetch", job, job_fetch(http_.url("/images/disk.zfs"), sha, image.size())),
            ok(job, R"({"accepted":true})"));
        EXPECT_EQ(events(1).at(0).body,
                  R"({"rpc_id":")" + job + R"(","job_epoch":7,"state":"ready"})");
        const std::string add = test::numbered_id("ad000000", series);
        EXPECT_EQ(
            call("image-distribute", add, test::target(job, "pool", "127.0.0.1", pool.port(), 30)),
            ok(add, R"({"accepted":true})"));
        const std::string finish = test::numbered_id("f1000000", series);
        EXPECT_EQ(call("image-distribute-finish", finish, test::rpc_id_param(job)),
                  ok(finish, R"({"finishing":true})"));
        // Takes the pool's result and the job's end off the queue. Left there, they would be read
        // by the next run in place of its ready event.
        events(2);
    };
    run(kJob, 1);
    const auto kept = spool() / ("sha256-" + sha + "-" + std::to_string(image.size()) + ".zfs");
    test::write_file(spool() / "orphan-00000000-0000-4000-8000-0000000000ff.zfs", "old");
    ASSERT_TRUE(test::eventually(
        [&] { return logged("periodic cleanup: removed 1 orphaned spool file(s)"); }, 10s));
    EXPECT_TRUE(std::filesystem::exists(kept));

    // The first process must have ended before the second opens the same spool, so that what is
    // found there was really left by an earlier run.
    ASSERT_TRUE(stop_service());
    start_service(cache);
    EXPECT_TRUE(test::eventually(
        [&] { return logged("image cache: kept 1 image(s) from the last run"); }, 5s));
    // A new job id with the same digest and URL. The request count stays at 1 below, so the image
    // came from the spool and not from the server.
    run(kReq2, 2);
    EXPECT_EQ(http_.requests(), 1);
    // The receiver lives through the restart, so it holds one copy from each run; the second shows
    // that the kept file still has the right content.
    EXPECT_THAT(pool.wait_for(2), ElementsAre(image, image));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(Jobs, RateLimitsHoldTheDownloadAndTheStreamToTheirPace) {
    // This limit is for streams. The download is limited by the rate_limit in the request itself,
    // so the two halves of the test exercise separate settings.
    start_service({{"STREAM_RATE_LIMIT", "1048576"}});
    const std::string image = test::random_bytes(2 << 20);
    http_.serve("/images/paced.zfs", image);
    // Written out by hand because job_fetch has no argument for a rate limit.
    const std::string params = R"({"job_epoch":7,"image":{"url":")" +
                               http_.url("/images/paced.zfs") + R"(","sha256":")" +
                               test::sha256_hex(image) + R"(","size":)" +
                               std::to_string(image.size()) + R"(,"rate_limit":1048576}})";
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call("image-fetch", kJob, params), ok(kJob, R"({"accepted":true})"));
    EXPECT_EQ(events(1).size(), 1u);  // ready
    // 2097152 bytes at 1048576 a second take 2 seconds, and the bound leaves 100 ms of tolerance.
    // The clock starts before the request is sent, so a slow machine can lengthen the time but not
    // make this check fail.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);

    test::TcpReceiver pool;
    // target() sends no rate_limit, so the pace measured here is the one set for the service at
    // its start.
    const auto streamed = std::chrono::steady_clock::now();
    EXPECT_EQ(call("image-distribute", kReq2, target("pool-a", pool.port())),
              ok(kReq2, R"({"accepted":true})"));
    EXPECT_TRUE(pool.wait_for(1) == std::vector<std::string>{image});
    EXPECT_GE(std::chrono::steady_clock::now() - streamed, 1900ms);
    // A rate of 0 is refused as a range, as for the other numbers.
    const std::string zero = R"({"rpc_id":")" + std::string(kJob) +
                             R"(","target":{"pool":"p","host":"127.0.0.1","port":1,)"
                             R"("timeout_sec":1,"rate_limit":0}})";
    EXPECT_EQ(call("image-distribute", kReq3, zero),
              R"({"jsonrpc":"2.0","id":")" + std::string(kReq3) +
                  R"(","error":{"code":-32602,"message":"target.rate_limit: Validation error: )"
                  R"(range [{\"min\": 1, \"value\": 0}]"}})");
}

// Progress on the wire: the download's events with rising counts, then
// ready; the status rows carry each pool's bytes beside its state.
TEST_F(Jobs, ProgressEventsAndPoolBytesWhenAnIntervalIsSet) {
    // The limit stretches the 3 MiB download to about 3 seconds, long enough for several progress
    // events to be due.
    start_service({{"PROGRESS_INTERVAL", "1"}, {"FETCH_RATE_LIMIT", "1048576"}});
    const std::string image = test::random_bytes(3 << 20);
    http_.serve("/images/slow.zfs", image);
    EXPECT_EQ(call("image-fetch", kJob,
                   job_fetch(http_.url("/images/slow.zfs"), test::sha256_hex(image), image.size())),
              ok(kJob, R"({"accepted":true})"));
    std::vector<nlohmann::json> seen;
    // The number of progress events depends on timing, so they are read one at a time until
    // another state appears. The empty test comes first so that back() is not called on an empty
    // vector, and a read that yields nothing ends the test instead of looping.
    while (seen.empty() || seen.back()["state"] == "progress") {
        const auto got = events(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].correlation_id, kJob);
        seen.push_back(nlohmann::json::parse(got[0].body));
    }
    ASSERT_GE(seen.size(), 3u);  // two or more progress events, then ready
    // Parsed JSON is dumped with its keys sorted, so job_epoch comes before rpc_id here, unlike in
    // the raw bodies compared elsewhere.
    EXPECT_EQ(seen.back().dump(),
              std::string(R"({"job_epoch":7,"rpc_id":")") + kJob + R"(","state":"ready"})");
    // Starting from 0 with a strict comparison means that the first event must already report some
    // bytes and each later one more than the last.
    std::uint64_t last = 0;
    // Stops one short of the end, because the last element is the ready event and has no byte
    // counts.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        const auto& e = seen[i];
        EXPECT_EQ(e["bytes_total"], image.size());
        EXPECT_GT(e["bytes_done"].get<std::uint64_t>(), last);
        last = e["bytes_done"].get<std::uint64_t>();
        EXPECT_FALSE(e.contains("pool"));
    }

    test::TcpReceiver pool;
    EXPECT_EQ(call("image-distribute", kReq2, target("pool-a", pool.port())),
              ok(kReq2, R"({"accepted":true})"));
    EXPECT_TRUE(pool.wait_for(1) == std::vector<std::string>{image});
    std::string status;
    // The receiver can have the whole image a moment before the service records the pool as done,
    // so the status is asked for repeatedly. The last answer is kept outside the lambda for the
    // failure message and the checks below.
    ASSERT_TRUE(test::eventually(
        [&] {
            status = call("image-distribute-status", kReq3, "");
            return status.find(R"("pools":{"pool-a":"done"})") != std::string::npos;
        },
        10s))
        << status;
    const auto row = nlohmann::json::parse(status)["result"]["data"]["jobs"].at(0);
    // nlohmann reads a list of string-and-value pairs as an object, so the expected value is
    // {"pool-a":3145728}.
    EXPECT_EQ(row["pool_bytes"], nlohmann::json({{"pool-a", image.size()}})) << status;
}

TEST_F(Jobs, UpperCaseFetchIdIsTheLowerCaseJobKey) {
    start_service();
    // The stalled download keeps the job in existence for the whole test. Its made-up digest does
    // not matter, as the download does not get far enough to be checked.
    http_.stall_after("/slow.zfs", std::string(1 << 20, 'x'), 1000);
    EXPECT_EQ(
        call("image-fetch", kJob, job_fetch(http_.url("/slow.zfs"), std::string(64, 'a'), 1 << 20)),
        ok(kJob, R"({"accepted":true})"));
    // The same id in another form names the same job.
    send(test::ServiceFixture::body(
        "image-fetch", kJobUpper,
        job_fetch(http_.url("/slow.zfs"), std::string(64, 'a'), 1 << 20)));
    // The reply is taken straight from the queue because it carries the lower-case id, not the one
    // that was sent.
    const auto again = next_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"jsonrpc":"2.0","id":")" + std::string(kJob) +
                               R"(","error":{"code":-47001,"message":"Job already exists: )" +
                               kJob + R"("}})");
    // An rpc_id inside the parameters is treated differently from a fetch's own id: it is looked
    // up and echoed as written, so the upper-case form finds no job.
    EXPECT_EQ(
        call("image-distribute-finish", kReq2, std::string(R"({"rpc_id":")") + kJobUpper + "\"}"),
        R"({"jsonrpc":"2.0","id":")" + std::string(kReq2) +
            R"(","error":{"code":-47002,"message":"Job not found: )" + kJobUpper + R"("}})");
}

TEST_F(Jobs, StatusDuringDownloadThenAbort) {
    start_service();
    const std::size_t size = 1 << 20;
    http_.stall_after("/slow.zfs", std::string(size, 'x'), 4096);
    // Epoch 9 instead of the usual 7, which the status row and the aborted event below must both
    // repeat.
    EXPECT_EQ(
        call("image-fetch", kJob, job_fetch(http_.url("/slow.zfs"), std::string(64, 'a'), size, 9)),
        ok(kJob, R"({"accepted":true})"));

    std::string status;
    // Polling for the exact count of 4096 waits until the download has reached the stall; from
    // then on the row no longer changes and can be compared as text.
    ASSERT_TRUE(test::eventually(
        [&] {
            status = call("image-distribute-status", kReq2, "");
            return status.find(R"("bytes_done":4096)") != std::string::npos;
        },
        20s))
        << status;
    const auto row = nlohmann::json::parse(status)["result"]["data"]["jobs"].at(0);
    // The dump sorts its keys, so everything before started_at is fixed text. The time differs on
    // each run, so the text is cut there, and it and the state, which sorts after it, are checked
    // separately.
    const std::string text = row.dump();
    EXPECT_EQ(
        text.substr(0, text.find(R"("started_at")")),
        R"({"download":{"bytes_done":4096,"bytes_total":1048576},"job_epoch":9,"pools":{},"rpc_id":")" +
            std::string(kJob) + R"(",)");
    EXPECT_EQ(row["state"], "fetching");
    EXPECT_NEAR(row["started_at"].get<double>(), static_cast<double>(std::time(nullptr)), 60.0);

    EXPECT_EQ(call("image-distribute-abort", kReq3, std::string(R"({"rpc_id":")") + kJob + "\"}"),
              ok(kReq3, R"({"aborting":true})"));
    EXPECT_THAT(bodies(events(1)),
                ElementsAre(std::string(R"({"rpc_id":")") + kJob +
                            R"(","job_epoch":9,"state":"aborted","reason":"abort","pools":{}})"));
    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
}

TEST_F(Jobs, DigestMismatchFailsTheJob) {
    start_service();
    http_.serve("/bad.zfs", "not the image");
    // A well-formed digest of 64 hex digits that does not match the content.
    const std::string wrong(64, 'b');
    // The size of 13 is the true length of the served text, so the digest is the one thing wrong
    // with the download and must be the reason given.
    call("image-fetch", kJob, job_fetch(http_.url("/bad.zfs"), wrong, 13));
    const auto terminal = bodies(events(1));
    ASSERT_EQ(terminal.size(), 1u);
    const auto event = nlohmann::json::parse(terminal[0]);
    EXPECT_EQ(event["state"], "failed");
    EXPECT_EQ(event["reason"], "sha256_mismatch");
    EXPECT_TRUE(test::eventually([&] { return spool_files() == 0; }, 5s));
}

TEST_F(Jobs, SigtermPublishesShutdownTerminalAndEmptiesTheSpool) {
    start_service();
    http_.stall_after("/slow.zfs", std::string(1 << 20, 'x'), 1000);
    call("image-fetch", kJob, job_fetch(http_.url("/slow.zfs"), std::string(64, 'a'), 1 << 20));
    // Waits until the download has its file in the spool, so that the signal arrives in the middle
    // of a job and there is something to clean up.
    ASSERT_TRUE(test::eventually([&] { return spool_files() == 1; }, 10s));

    const auto status = stop_service();
    ASSERT_TRUE(status && status->code);
    EXPECT_EQ(*status->code, 0);
    // The process has already exited, so this event must have been published before it ended.
    EXPECT_THAT(
        bodies(events(1, 5s)),
        ElementsAre(std::string(R"({"rpc_id":")") + kJob +
                    R"(","job_epoch":7,"state":"aborted","reason":"shutdown","pools":{}})"));
    // No polling here: with the process gone nothing more can remove the file, so the spool has to
    // be empty already.
    EXPECT_EQ(spool_files(), 0u);
    EXPECT_FALSE(logged("shutdown drain timed out; some terminals may be lost"));
    EXPECT_TRUE(logged("shutdown complete"));
}

TEST_F(Jobs, OrphansAreRemovedAtStartAndPeriodically) {
    const std::string other = "00000000-0000-4000-8000-0000000000ff";
    // Both files are put there before the service starts, so the startup clean-up is the one to
    // meet them. One has the name of a finished image and one that of a partial download, and the
    // count of 2 below covers both.
    test::write_file(spool() / ("disk-" + other + ".zfs"), "old");
    test::write_file(spool() / ("disk-" + other + ".zfs.part"), "old");
    start_service({{"SPOOL_CLEANUP_INTERVAL", "300"}});
    EXPECT_TRUE(logged("periodic cleanup every 300 ms"));
    EXPECT_EQ(spool_files(), 0u);
    EXPECT_TRUE(logged("startup cleanup: removed 2 orphaned spool file(s)"));

    // A running job's file stays; an orphan beside it goes.
    http_.stall_after("/slow.zfs", std::string(1 << 20, 'x'), 1000);
    call("image-fetch", kJob, job_fetch(http_.url("/slow.zfs"), std::string(64, 'a'), 1 << 20));
    // The job's own file must exist before the orphan is added. Otherwise the final count of 1
    // could not be taken as the job's file having stayed.
    ASSERT_TRUE(test::eventually([&] { return spool_files() == 1; }, 10s));
    test::write_file(spool() / ("late-" + other + ".zfs"), "old");
    EXPECT_TRUE(test::eventually(
        [&] { return logged("periodic cleanup: removed 1 orphaned spool file(s)"); }, 10s));
    EXPECT_EQ(spool_files(), 1u);
}

// A fall-back to the default would remove the orphan only a minute later:
// the schedule the service chose is read from its log.
TEST_F(Jobs, NoPeriodicCleanupWithIntervalZero) {
    start_service({{"SPOOL_CLEANUP_INTERVAL", "0"}});
    EXPECT_TRUE(logged("periodic cleanup off"));
    // No message may announce a schedule, whatever the interval it names.
    for (const auto& r : log_records()) {
        EXPECT_FALSE(r.value("message", "").starts_with("periodic cleanup every"));
    }
    test::write_file(spool() / "orphan-00000000-0000-4000-8000-0000000000ff.zfs", "old");
    // Longer than the 200 and 300 ms intervals the other tests use, so a clean-up running at such
    // a pace would have removed the orphan by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(spool_files(), 1u);
    for (const auto& r : log_records()) {
        EXPECT_FALSE(r.value("message", "").starts_with("periodic cleanup: removed"));
    }
}

}  // namespace
}  // namespace quarn
