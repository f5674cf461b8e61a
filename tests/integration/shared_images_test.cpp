// Jobs that share one image in-process: a real HTTP server that holds the
// body back until the test lets it go, so that every job is known to have
// joined the running download.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_runtime.hpp"
#include "counters/metrics.hpp"
#include "digest.hpp"
#include "eventually.hpp"
#include "http_server.hpp"
#include "job/runner.hpp"
#include "job/shared_images.hpp"
#include "job_harness.hpp"
#include "tcp_receiver.hpp"
#include "temp_dir.hpp"
#include "tmpfs_mount.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kEpoch = 5;

class SharedImage : public test::JobHarness {
  protected:
    SharedImage() {
        shares_ = SharedImages::create({.spool = spool_,
                                        .executor = rt_.executor(),
                                        .blocking = rt_.blocking(),
                                        .download = {}});
    }

    static std::string job_id(int i) { return fmt::format("5a4ed000-0000-4000-8000-{:012}", i); }

    void start_job(const std::string& id, const ImageSpec& image) {
        spawn(id, kEpoch, image, shares_);
    }

    // The image held back after its first `sent` bytes; `jobs` jobs for it.
    void start_held(int jobs, std::size_t sent, const std::string& sha = {}) {
        http_.hold("/img", body_, sent);
        const ImageSpec image{http_.url("/img"), sha.empty() ? test::sha256_hex(body_) : sha,
                              body_.size()};
        for (int i = 1; i <= jobs; ++i) start_job(job_id(i), image);
    }

    std::uint64_t bytes_done(const std::string& id) const {
        for (const auto& row : registry_->snapshot()) {
            if (row.rpc_id == id) return row.bytes_done;
        }
        return 0;
    }

    // Every job holds the download, each seeing its first bytes.
    bool all_joined(int jobs, std::uint64_t bytes) const {
        for (int i = 1; i <= jobs; ++i) {
            if (bytes_done(job_id(i)) != bytes) return false;
        }
        return true;
    }

    // The next `n` events, whatever their jobs.
    std::vector<JobEvent> next_events(std::size_t n) {
        std::vector<JobEvent> seen;
        test::eventually(
            [&] {
                while (auto event = events_->try_receive()) seen.push_back(std::move(*event));
                return seen.size() >= n;
            },
            20s);
        EXPECT_EQ(seen.size(), n);
        return seen;
    }

    std::size_t spool_files() const {
        if (!fs::exists(spool_.dir)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(spool_.dir), fs::directory_iterator()));
    }

    fs::path shared_file() const { return shares_->path_of(test::sha256_hex(body_), body_.size()); }
    std::string shared_key() const {
        return test::sha256_hex(body_) + "-" + std::to_string(body_.size());
    }

    // The jobs end, the files with the last of them, the table empties.
    void expect_all_gone() {
        EXPECT_TRUE(test::eventually([&] { return registry_->job_count() == 0; }, 10s));
        EXPECT_EQ(spool_files(), 0u);
        EXPECT_TRUE(shares_->held().empty());
    }

    std::shared_ptr<SharedImages> shares_;
    const std::string body_ = test::random_bytes(1 << 20);
};

TEST_F(SharedImage, JobsForOneDigestShareOneDownloadAndOneFile) {
    start_held(3, 4096);
    ASSERT_TRUE(test::eventually([&] { return all_joined(3, 4096); }, 10s));
    http_.release("/img");
    std::vector<JobEvent> ready = next_events(3);
    std::vector<std::string> ids;
    for (const auto& e : ready) {
        EXPECT_EQ(e, JobEvent::ready(e.rpc_id, kEpoch));
        ids.push_back(e.rpc_id);
    }
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre(job_id(1), job_id(2), job_id(3)));
    EXPECT_EQ(http_.requests(), 1);
    EXPECT_TRUE(fs::exists(shared_file()));
    EXPECT_EQ(spool_files(), 1u);
    EXPECT_TRUE(all_joined(3, body_.size()));

    // Two jobs stream the one file; the file stays until the last job ends.
    test::TcpReceiver pool;
    ASSERT_TRUE(job(job_id(1))->add_target({"p1", "127.0.0.1", pool.port(), 30}));
    ASSERT_TRUE(job(job_id(2))->add_target({"p2", "127.0.0.1", pool.port(), 30}));
    EXPECT_TRUE(pool.wait_for(2) == std::vector<std::string>(2, body_));
    ASSERT_TRUE(finish_targets(job_id(1)));
    ASSERT_TRUE(finish_targets(job_id(2)));
    next_events(4);  // two pool results, two terminals
    ASSERT_TRUE(test::eventually([&] { return registry_->job_count() == 1; }, 10s));
    EXPECT_TRUE(fs::exists(shared_file()));
    EXPECT_EQ(shares_->held(), std::set<std::string>{shared_key()});

    ASSERT_TRUE(finish_targets(job_id(3)));
    EXPECT_EQ(test::kind_of<TerminalEvent>(next_events(1).at(0)).state, JobState::Completed);
    expect_all_gone();
}

TEST_F(SharedImage, AJobForAReadyImageIsReadyAtOnce) {
    http_.serve("/img", body_);
    const ImageSpec image{http_.url("/img"), test::sha256_hex(body_), body_.size()};
    start_job(job_id(1), image);
    EXPECT_EQ(next_events(1).at(0), JobEvent::ready(job_id(1), kEpoch));
    // Another URL, the same digest in upper case: no request goes out.
    std::string upper = image.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start_job(job_id(2), ImageSpec{http_.url("/elsewhere"), upper, body_.size()});
    EXPECT_EQ(next_events(1).at(0), JobEvent::ready(job_id(2), kEpoch));
    EXPECT_EQ(http_.requests(), 1);
    EXPECT_EQ(bytes_done(job_id(2)), body_.size());
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(finish_targets(job_id(i)));
    next_events(2);
    expect_all_gone();
}

TEST_F(SharedImage, AFailedDownloadFailsEveryJobThatJoinedIt) {
    const std::string wrong(64, 'c');
    start_held(3, 4096, wrong);
    ASSERT_TRUE(test::eventually([&] { return all_joined(3, 4096); }, 10s));
    http_.release("/img");
    const std::string message = "expected " + wrong + ", got " + test::sha256_hex(body_);
    std::vector<JobEvent> ends = next_events(3);
    for (auto& e : ends) {
        EXPECT_EQ(e, JobEvent::terminal(e.rpc_id, kEpoch, JobState::Failed,
                                        FailureKind::Sha256Mismatch, message, Pools{}));
    }
    EXPECT_EQ(http_.requests(), 1);
    expect_all_gone();

    // A later job starts afresh.
    start_job(job_id(4), {http_.url("/img"), wrong, body_.size()});
    EXPECT_EQ(test::kind_of<TerminalEvent>(next_events(1).at(0)).reason,
              FailureKind::Sha256Mismatch);
    EXPECT_EQ(http_.requests(), 2);
    expect_all_gone();
}

TEST_F(SharedImage, AnAbortedJobLeavesTheDownloadToTheOthers) {
    start_held(3, 4096);
    ASSERT_TRUE(test::eventually([&] { return all_joined(3, 4096); }, 10s));
    // The job that started the download goes first.
    ASSERT_TRUE(abort(job_id(1)));
    EXPECT_EQ(next_events(1).at(0), JobEvent::terminal(job_id(1), kEpoch, JobState::Aborted,
                                                       FailureKind::Abort, std::nullopt, Pools{}));
    http_.release("/img");
    const auto ready = next_events(2);
    EXPECT_THAT(ready, ::testing::UnorderedElementsAre(JobEvent::ready(job_id(2), kEpoch),
                                                       JobEvent::ready(job_id(3), kEpoch)));
    EXPECT_EQ(http_.requests(), 1);
    EXPECT_TRUE(fs::exists(shared_file()));
    for (int i = 2; i <= 3; ++i) ASSERT_TRUE(finish_targets(job_id(i)));
    next_events(2);
    expect_all_gone();
}

TEST_F(SharedImage, TheLastJobToLeaveStopsTheDownload) {
    start_held(2, 4096);
    ASSERT_TRUE(test::eventually([&] { return all_joined(2, 4096); }, 10s));
    ASSERT_TRUE(abort(job_id(1)));
    ASSERT_TRUE(abort(job_id(2)));
    const auto ends = next_events(2);
    for (const auto& e : ends) {
        EXPECT_EQ(e, JobEvent::terminal(e.rpc_id, kEpoch, JobState::Aborted, FailureKind::Abort,
                                        std::nullopt, {}));
    }
    // The draft goes before the last job's entry does.
    expect_all_gone();

    // The next job for the image downloads it again, whole.
    http_.release("/img");
    start_job(job_id(3), {http_.url("/img"), test::sha256_hex(body_), body_.size()});
    EXPECT_EQ(next_events(1).at(0), JobEvent::ready(job_id(3), kEpoch));
    EXPECT_EQ(http_.requests(), 2);
    ASSERT_TRUE(finish_targets(job_id(3)));
    next_events(1);
    expect_all_gone();
}

// Keyed by size too: a job that announces the true size is not held to
// another job's wrong one (a body limit of 1000 bytes plus the margin).
TEST_F(SharedImage, AJobWithTheTrueSizeIsNotHeldToAnothersWrongOne) {
    const std::string big = test::random_bytes(3 << 20);
    const std::string sha = test::sha256_hex(big);
    http_.hold("/big", big, 0);
    start_job(job_id(1), {http_.url("/big"), sha, 1000});
    ASSERT_TRUE(test::eventually([&] { return http_.requests() == 1; }, 10s));
    const std::uint64_t joins = metrics().download_joins.value();
    start_job(job_id(2), {http_.url("/big"), sha, big.size()});
    // Joined (as before) or a download of its own: either way, before the body.
    ASSERT_TRUE(test::eventually(
        [&] { return http_.requests() == 2 || metrics().download_joins.value() > joins; }, 10s));
    http_.release("/big");
    const auto ends = next_events(2);
    for (const auto& e : ends) {
        if (e.rpc_id == job_id(1)) {
            EXPECT_THAT(test::kind_of<TerminalEvent>(e).error.value_or(""),
                        ::testing::HasSubstr("the announced size 1000 plus"));
        } else {
            EXPECT_EQ(e, JobEvent::ready(job_id(2), kEpoch));
        }
    }
    ASSERT_TRUE(finish_targets(job_id(2)));
    next_events(1);
    expect_all_gone();
}

// A shared download goes at the fastest pace of the jobs holding it, none
// while one has none, from when a job joins or leaves.
TEST_F(SharedImage, TheDownloadKeepsThePaceOfTheFastestHolder) {
    const std::string body = test::random_bytes(256 << 10);
    const std::string sha = test::sha256_hex(body);
    ImageSpec slow{http_.url("/paced"), sha, body.size()};
    slow.rate_limit = 16 << 10;  // 16 s for the whole
    const ImageSpec unpaced{http_.url("/paced"), sha, body.size()};

    // Joined by a job without a limit: no pace from then on.
    http_.serve("/paced", body);
    const auto began = std::chrono::steady_clock::now();
    start_job(job_id(1), slow);
    ASSERT_TRUE(test::eventually([&] { return http_.requests() == 1; }, 10s));
    start_job(job_id(2), unpaced);
    EXPECT_EQ(next_events(2).size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(finish_targets(job_id(i)));
    next_events(2);
    expect_all_gone();

    // Left by the job without a limit: the other's pace again.
    const std::string small = body.substr(0, 64 << 10);
    http_.hold("/left", small, 4096);
    const ImageSpec held_unpaced{http_.url("/left"), test::sha256_hex(small), small.size()};
    ImageSpec held_slow = held_unpaced;
    // The 60 KiB left take about 3.75 s at this pace, less the chunks that go
    // before their wait (up to a second's worth); unpaced they take none.
    held_slow.rate_limit = 16 << 10;
    start_job(job_id(3), held_unpaced);
    ASSERT_TRUE(test::eventually([&] { return bytes_done(job_id(3)) == 4096; }, 10s));
    start_job(job_id(4), held_slow);
    ASSERT_TRUE(test::eventually([&] { return bytes_done(job_id(4)) == 4096; }, 10s));
    ASSERT_TRUE(abort(job_id(3)));
    next_events(1);
    const auto released = std::chrono::steady_clock::now();
    http_.release("/left");
    EXPECT_EQ(next_events(1).at(0), JobEvent::ready(job_id(4), kEpoch));
    EXPECT_GE(std::chrono::steady_clock::now() - released, 2s);
    ASSERT_TRUE(finish_targets(job_id(4)));
    next_events(1);
    expect_all_gone();
}

// With a cache: verified images stay in the spool after their last job,
// within a budget, for the next job of their digest.
class ImageCache : public SharedImage {
  protected:
    void use_cache(std::uint64_t budget, std::vector<CachedImage> kept = {}) {
        shares_ = SharedImages::create({.spool = spool_,
                                        .executor = rt_.executor(),
                                        .blocking = rt_.blocking(),
                                        .download = {},
                                        .cache_bytes = budget,
                                        .cached = std::move(kept)});
    }

    // A whole job for `body` at `path` on the server: ready, streamed to a
    // pool, finished; its events taken.
    void run_job(int i, const std::string& path, const std::string& body) {
        start_job(job_id(i), {http_.url(path), test::sha256_hex(body), body.size()});
        ASSERT_EQ(next_events(1).at(0), JobEvent::ready(job_id(i), kEpoch));
        EXPECT_EQ(bytes_done(job_id(i)), body.size());
        test::TcpReceiver pool;
        const auto added = job(job_id(i))->add_target({"p1", "127.0.0.1", pool.port(), 30});
        ASSERT_TRUE(added) << "job " << i << " refused: " << added.error().index();
        EXPECT_EQ(pool.wait_for(1).at(0), body);
        ASSERT_TRUE(finish_targets(job_id(i)));
        next_events(2);  // the pool's result, the terminal event
        ASSERT_TRUE(test::eventually([&] { return registry_->job_count() == 0; }, 10s));
    }

    fs::path file_of(const std::string& body) const {
        return shares_->path_of(test::sha256_hex(body), body.size());
    }
    static std::string key_of(const std::string& body) {
        return test::sha256_hex(body) + "-" + std::to_string(body.size());
    }
    // Kept ones are settled once the table holds nothing else.
    bool kept_exactly(std::set<std::string> keys) const {
        return test::eventually([&] { return shares_->held() == keys; }, 5s);
    }
};

TEST_F(ImageCache, AnImageKeptAfterItsLastJobIsReadyAtOnceForTheNext) {
    use_cache(4 << 20);
    http_.serve("/img", body_);
    const auto hits = metrics().image_cache_hits.value();
    run_job(1, "/img", body_);
    ASSERT_TRUE(kept_exactly({shared_key()}));
    EXPECT_TRUE(fs::exists(shared_file()));
    EXPECT_EQ(metrics().image_cache_bytes.value(), static_cast<std::int64_t>(body_.size()));

    // Another URL, the same digest and size: nothing is asked of a server.
    run_job(2, "/elsewhere", body_);
    EXPECT_EQ(http_.requests(), 1);
    EXPECT_EQ(metrics().image_cache_hits.value(), hits + 1);
    EXPECT_TRUE(kept_exactly({shared_key()}));
    EXPECT_EQ(spool_files(), 1u);
}

// Three images, room for two: the one used least recently goes, which is
// not the one downloaded first once that one was used again.
TEST_F(ImageCache, TheLeastRecentlyUsedGoesFirst) {
    const std::string a = test::random_bytes(1 << 20, 11);
    const std::string b = test::random_bytes(1 << 20, 12);
    const std::string c = test::random_bytes(1 << 20, 13);
    use_cache(a.size() + b.size() + 1000);
    http_.serve("/a", a);
    http_.serve("/b", b);
    http_.serve("/c", c);
    const auto evictions = metrics().image_cache_evictions.value();
    run_job(1, "/a", a);
    run_job(2, "/b", b);
    run_job(3, "/a", a);  // a again, from the cache
    EXPECT_EQ(http_.requests(), 2);
    ASSERT_TRUE(kept_exactly({key_of(a), key_of(b)}));
    run_job(4, "/c", c);
    EXPECT_TRUE(kept_exactly({key_of(a), key_of(c)}));
    EXPECT_FALSE(fs::exists(file_of(b)));
    EXPECT_EQ(metrics().image_cache_evictions.value(), evictions + 1);
    EXPECT_EQ(metrics().image_cache_bytes.value(), static_cast<std::int64_t>(a.size() + c.size()));
    // Asked for again at once, b is downloaded whole: the eviction's removal
    // is over before a job can make the file again.
    run_job(5, "/b", b);
    EXPECT_EQ(http_.requests(), 4);
}

// A kept file cut or rewritten on disk is never served: it is removed and
// the image downloaded again.
TEST_F(ImageCache, AKeptFileChangedOnDiskIsDownloadedAgain) {
    use_cache(4 << 20);
    http_.serve("/img", body_);
    run_job(1, "/img", body_);
    ASSERT_TRUE(kept_exactly({shared_key()}));
    fs::resize_file(shared_file(), body_.size() / 2);
    const auto misses = metrics().image_cache_misses.value();
    run_job(2, "/img", body_);  // streams the whole image again
    EXPECT_EQ(http_.requests(), 2);
    EXPECT_EQ(metrics().image_cache_misses.value(), misses + 1);
    EXPECT_EQ(fs::file_size(shared_file()), body_.size());
}

// What a restart finds: files named as kept images and as long as their
// names say, the newest first within the budget; nothing else.
TEST_F(ImageCache, ARestartKeepsWhatIsWholeWithinTheBudget) {
    use_cache(4 << 20);
    const std::string older = test::random_bytes(1 << 20, 21);
    http_.serve("/img", body_);
    http_.serve("/older", older);
    run_job(1, "/older", older);
    run_job(2, "/img", body_);
    ASSERT_TRUE(kept_exactly({key_of(older), shared_key()}));
    fs::last_write_time(file_of(older), fs::last_write_time(shared_file()) - 1h);
    test::write_file(spool_.dir / ("sha256-" + std::string(64, 'b') + "-9.zfs"), "cut");
    test::write_file(spool_.dir / "sha256-not-a-digest-3.zfs", "abc");

    const auto both = SharedImages::find_cached(spool_.dir, 4 << 20);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].key, shared_key());  // the newest first
    EXPECT_EQ(both[1].key, key_of(older));
    const auto one = SharedImages::find_cached(spool_.dir, (1 << 20) + 10);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].key, shared_key());

    use_cache(4 << 20, both);
    run_job(3, "/img", body_);
    run_job(4, "/older", older);
    EXPECT_EQ(http_.requests(), 2);
}

// The free-space guard takes room back from kept images, the least recently
// used first, before it refuses a download.
TEST_F(ImageCache, TheGuardEvictsAKeptImageForRoom) {
    fs::create_directories(spool_.dir);
    const test::TmpfsMount small(spool_.dir.string(), "3m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string a = test::random_bytes(1 << 20, 31);
    const std::string b = test::random_bytes(1 << 20, 32);
    use_cache(64 << 20);
    http_.serve("/a", a);
    http_.serve("/b", b);
    http_.serve("/img", body_);
    spool_.free_gap = 512 << 10;
    use_cache(64 << 20);  // the settings as changed
    run_job(1, "/a", a);
    run_job(2, "/b", b);
    ASSERT_TRUE(kept_exactly({key_of(a), key_of(b)}));
    const auto evictions = metrics().image_cache_evictions.value();
    run_job(3, "/img", body_);
    EXPECT_FALSE(fs::exists(file_of(a)));
    EXPECT_TRUE(fs::exists(file_of(b)));
    EXPECT_GE(metrics().image_cache_evictions.value(), evictions + 1);
}

}  // namespace
}  // namespace quarn
