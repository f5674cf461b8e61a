// The job registry: its state machine, the order of its checks, cancellation
// reasons, snapshots, and add_target under contention.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "global_log.hpp"
#include "registry/registry.hpp"
#include "scoped_thread.hpp"

namespace quarn {
namespace {

using enum JobState;

// Drives a JobRegistry with no runner behind it: each test plays the runner by holding the Created
// value from `create_job`, whose `targets` end receives what `add_target` sends and whose `cancel`
// token shows aborts and shutdown. `job_in` walks a new job to a wanted state, and `state_of`
// reads the result back through a snapshot. A test that adds targets must keep the Created value
// alive, because without a receiver `add_target` reports the job as not found.
constexpr std::array kAllStates = {Fetching,  Verifying, Ready,  Distributing,
                                   Completed, Failed,    Aborted};

// Only the pool varies, so two calls with the same pool give equal targets, which lets a test
// compare what comes out of the channel.
TargetSpec target(std::string pool) {
    return {std::move(pool), "127.0.0.1", 9000, 30};
}

// An unknown id fails the test, and the `Fetching` returned after that is only a filler.
JobState state_of(const JobRegistry& reg, std::string_view id) {
    for (const auto& row : reg.snapshot()) {
        if (row.rpc_id == id) return row.state;
    }
    ADD_FAILURE() << "no job " << id;
    return Fetching;
}

// Brings a fresh job to `state` through legal moves only.
JobRegistry::Created job_in(JobRegistry& reg, const std::string& id, JobState state) {
    // Epoch 1 and a total of 100 bytes; CreateRefusesARegisteredIdInAnyState relies on that epoch.
    auto created = reg.create_job(id, 1, 100);
    EXPECT_TRUE(created);
    // The moves that lead from Fetching, where a new job starts, to each state. Completed is
    // reached straight from Ready, without passing Distributing.
    const std::map<JobState, std::vector<JobState>> paths = {
        {Fetching, {}},
        {Verifying, {Verifying}},
        {Ready, {Verifying, Ready}},
        {Distributing, {Verifying, Ready, Distributing}},
        {Completed, {Verifying, Ready, Completed}},
        {Failed, {Failed}},
        {Aborted, {Aborted}},
    };
    for (const JobState step : paths.at(state)) reg.transition(id, step);
    // A refused transition leaves only a log record, so arrival is checked here; otherwise a test
    // could run on a job in the wrong state.
    EXPECT_EQ(state_of(reg, id), state);
    return std::move(*created);
}

TEST(JobRegistry, TransitionLegalityTableInFull) {
    // Seven states give 49 pairs. The 11 listed here must move the job and the other 38 must leave
    // it alone, among them a move to the same state and every move out of Completed, Failed or
    // Aborted. Failed can be reached only before the job is Ready.
    const std::set<std::pair<JobState, JobState>> legal = {
        {Fetching, Verifying},     {Fetching, Failed},      {Fetching, Aborted},
        {Verifying, Ready},        {Verifying, Failed},     {Verifying, Aborted},
        {Ready, Distributing},     {Ready, Completed},      {Ready, Aborted},
        {Distributing, Completed}, {Distributing, Aborted},
    };
    JobRegistry reg;
    int n = 0;
    for (const JobState from : kAllStates) {
        for (const JobState to : kAllStates) {
            // Each pair needs a new id, since earlier jobs stay registered and a used id would be
            // refused.
            const std::string id = fmt::format("job-{}", n++);
            auto created = job_in(reg, id, from);
            reg.transition(id, to);
            const JobState expected = legal.contains({from, to}) ? to : from;
            EXPECT_EQ(state_of(reg, id), expected)
                << job_state_name(from) << " -> " << job_state_name(to);
            EXPECT_EQ(is_legal_transition(from, to), legal.contains({from, to}));
        }
    }
}

TEST(JobRegistry, RefusedTransitionIsLoggedAndIgnored) {
    auto& log = test::GlobalLog::instance();
    JobRegistry reg;
    auto created = job_in(reg, "warned", Distributing);
    reg.transition("warned", Failed);
    EXPECT_EQ(state_of(reg, "warned"), Distributing);
    // The log may hold records from elsewhere, so the whole message with its own job id is
    // searched for, not the latest record.
    const auto records = log.records();
    const auto it = std::ranges::find_if(records, [](const auto& r) {
        return r["message"] ==
               "invalid job state transition ignored: distributing -> failed (job warned)";
    });
    ASSERT_NE(it, records.end());
    EXPECT_EQ((*it)["level"], "WARN");
    EXPECT_EQ((*it)["target"], "quarn_pellofin::registry");
    reg.transition("missing", Ready);  // no job: silently nothing
}

TEST(JobRegistry, CreateRefusesARegisteredIdInAnyState) {
    JobRegistry reg;
    auto created = job_in(reg, "j", Completed);
    const auto again = reg.create_job("j", 2, 5);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Job already exists: j");
    EXPECT_EQ(again.error().code(), -47001);
    // The epoch is still 1 and not the 2 of the refused call: the existing entry was not
    // overwritten.
    EXPECT_EQ(reg.snapshot().front().job_epoch, 1u);
}

// The order is: job exists, state allows targets, pool is free, target list still open. Each step
// sets up a job that passes the earlier checks, and the calls after `finish_targets` tell the last
// two apart.
TEST(JobRegistry, AddTargetChecksInOrder) {
    JobRegistry reg;
    EXPECT_EQ(reg.add_target("none", target("p1")).error(), RpcError::job_not_found("none"));

    auto verifying = job_in(reg, "v", Verifying);
    const auto not_ready = reg.add_target("v", target("p1")).error();
    EXPECT_EQ(not_ready.message(), "Not ready: job v is verifying");
    EXPECT_EQ(not_ready.code(), -47004);

    auto job = job_in(reg, "j", Ready);
    // The first accepted target itself moves the job from Ready to Distributing; no separate
    // transition is made.
    ASSERT_TRUE(reg.add_target("j", target("p1")));
    EXPECT_EQ(state_of(reg, "j"), Distributing);
    EXPECT_EQ(job.targets.try_receive(), target("p1"));
    const auto conflict = reg.add_target("j", target("p1")).error();
    EXPECT_EQ(conflict.message(), "Pool conflict: p1 is streaming");
    EXPECT_EQ(conflict.code(), -47005);

    ASSERT_TRUE(reg.finish_targets("j"));
    // A conflict is reported before the closed target list.
    EXPECT_EQ(reg.add_target("j", target("p1")).error().message(),
              "Pool conflict: p1 is streaming");
    // `p2` has no conflict, so the closed list is what refuses it. The text names the state, which
    // is still distributing.
    EXPECT_EQ(reg.add_target("j", target("p2")).error().message(),
              "Not ready: job j is distributing");
}

TEST(JobRegistry, FailedPoolMayBeGivenAgainDonePoolMayNot) {
    JobRegistry reg;
    auto job = job_in(reg, "j", Ready);
    ASSERT_TRUE(reg.add_target("j", target("p1")));
    ASSERT_TRUE(reg.add_target("j", target("p2")));
    reg.set_pool_state("j", "p1", PoolState::Failed);
    reg.set_pool_state("j", "p2", PoolState::Done);
    EXPECT_TRUE(reg.add_target("j", target("p1")));
    // Giving the pool again replaces its Failed entry with Streaming, so a further call for `p1`
    // would conflict.
    EXPECT_EQ(reg.pools_snapshot("j").at("p1"), PoolState::Streaming);
    EXPECT_EQ(reg.add_target("j", target("p2")).error().message(), "Pool conflict: p2 is done");
}

TEST(JobRegistry, AddTargetAfterTheRunnerIsGoneChangesNothing) {
    JobRegistry reg;
    auto job = job_in(reg, "j", Ready);
    { auto gone = std::move(job.targets); }
    // With the receiver destroyed the target cannot be delivered. The pool must not stay marked as
    // streaming and the job must not move to Distributing, since nothing would serve that target.
    EXPECT_EQ(reg.add_target("j", target("p1")).error(), RpcError::job_not_found("j"));
    EXPECT_TRUE(reg.pools_snapshot("j").empty());
    EXPECT_EQ(state_of(reg, "j"), Ready);
}

TEST(JobRegistry, FinishLetsTheRunnerSeeAClosedChannel) {
    JobRegistry reg;
    auto fetching = job_in(reg, "f", Fetching);
    EXPECT_EQ(reg.finish_targets("f").error().message(), "Not ready: job f is fetching");
    EXPECT_EQ(reg.finish_targets("none").error(), RpcError::job_not_found("none"));

    // No target was ever added, so finishing only closes the channel, from which the runner learns
    // that no more will come.
    auto job = job_in(reg, "j", Ready);
    EXPECT_FALSE(job.targets.is_closed());
    ASSERT_TRUE(reg.finish_targets("j"));
    ASSERT_TRUE(reg.finish_targets("j"));  // a second call succeeds too
    EXPECT_TRUE(job.targets.is_closed());
    EXPECT_TRUE(reg.pools_snapshot("j").empty());
}

// Job `a` is aborted before the shutdown, `s` is cancelled by the shutdown alone, and `d` is
// already Completed when it is aborted.
TEST(JobRegistry, CancelReasonsFirstOneWins) {
    JobRegistry reg;
    auto aborted = job_in(reg, "a", Ready);
    auto shut = job_in(reg, "s", Fetching);
    auto done = job_in(reg, "d", Completed);
    ASSERT_TRUE(reg.abort_job("a"));
    ASSERT_TRUE(reg.abort_job("a"));
    EXPECT_TRUE(aborted.cancel.is_cancelled());
    EXPECT_FALSE(reg.is_shutdown_cancel("a"));
    ASSERT_TRUE(reg.abort_job("d"));  // terminal states too
    EXPECT_TRUE(done.cancel.is_cancelled());
    EXPECT_FALSE(shut.cancel.is_cancelled());

    // Reaches every job, but `a` keeps the reason it was given first; only `s` counts as cancelled
    // by shutdown.
    reg.cancel_all();
    EXPECT_FALSE(reg.is_shutdown_cancel("a"));
    EXPECT_TRUE(reg.is_shutdown_cancel("s"));
    EXPECT_TRUE(shut.cancel.is_cancelled());
    EXPECT_FALSE(reg.is_shutdown_cancel("missing"));
    EXPECT_EQ(reg.abort_job("missing").error().message(), "Job not found: missing");
}

TEST(JobRegistry, PoolsSnapshotsAndStreamingFailures) {
    JobRegistry reg;
    auto job = job_in(reg, "j", Ready);
    ASSERT_TRUE(reg.add_target("j", target("b")));
    ASSERT_TRUE(reg.add_target("j", target("a")));
    reg.set_pool_state("j", "a", PoolState::Done);
    // Touches only pools that are still Streaming: `b` becomes Failed while `a` stays Done.
    reg.fail_streaming_pools("j");
    EXPECT_EQ(reg.pools_snapshot("j"), (Pools{{"a", PoolState::Done}, {"b", PoolState::Failed}}));
    EXPECT_TRUE(reg.pools_snapshot("missing").empty());
    // Updates for an unknown job are ignored, so these two calls merely have to return.
    reg.set_pool_state("missing", "x", PoolState::Done);
    reg.set_bytes_done("missing", 5);
}

TEST(JobRegistry, SnapshotSortedByteWise) {
    JobRegistry reg;
    EXPECT_TRUE(reg.snapshot().empty());
    std::vector<JobRegistry::Created> keep;
    for (const char* id : {"b", "ab", "a", "B", "\xc3\xa9"})
        keep.push_back(*reg.create_job(id, 9, 50));
    reg.set_bytes_done("a", 20);
    std::vector<std::string> ids;
    for (const auto& row : reg.snapshot()) ids.push_back(row.rpc_id);
    // Upper case sorts before lower case (0x42 before 0x61), a prefix before the longer id, and
    // the two-byte character last, because its first byte 0xc3 compares as unsigned.
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
    const JobSummary a = reg.snapshot()[1];
    EXPECT_EQ(a.bytes_done, 20u);
    EXPECT_EQ(a.bytes_total, 50u);
    EXPECT_EQ(a.job_epoch, 9u);
    EXPECT_GT(a.started_at, 1'700'000'000);
    EXPECT_EQ(reg.job_ids(), (std::set<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
    EXPECT_EQ(reg.job_count(), 5u);
}

TEST(JobRegistry, RemoveDropsTheEntryAndItsSender) {
    JobRegistry reg;
    auto job = job_in(reg, "j", Ready);
    reg.remove_job("j");
    // Removing an id that is already gone does nothing.
    reg.remove_job("j");
    EXPECT_EQ(reg.job_count(), 0u);
    // The registry's entry holds the sending end, so dropping the entry closes the channel for
    // whoever still holds the receiver.
    EXPECT_TRUE(job.targets.is_closed());
}

TEST(JobRegistry, ConcurrentAddTargetForOnePoolHasOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    JobRegistry reg;
    // A single round could miss a bad interleaving, so the race is repeated with a new job each
    // time.
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = fmt::format("race-{}", round);
        auto job = job_in(reg, id, Ready);
        std::atomic<int> wins{0};
        std::atomic<int> conflicts{0};
        std::barrier start(kThreads);
        {
            // The inner scope destroys the threads before the counters are read, so the checks
            // below depend on ScopedThread waiting for its thread when destroyed.
            std::vector<test::ScopedThread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    // Holds the threads back until all eight have arrived, so that their calls
                    // overlap.
                    start.arrive_and_wait();
                    const auto r = reg.add_target(id, target("pool"));
                    if (r) {
                        // Any other error is counted nowhere, which would leave fewer than the 7
                        // conflicts expected below.
                        ++wins;
                    } else if (r.error().kind() == RpcError::Kind::PoolConflict) {
                        ++conflicts;
                    }
                });
            }
        }
        ASSERT_EQ(wins, 1) << "round " << round;
        ASSERT_EQ(conflicts, kThreads - 1);
        // One target and then nothing: a losing call must not have sent its target before it was
        // refused.
        EXPECT_EQ(job.targets.try_receive(), target("pool"));
        EXPECT_EQ(job.targets.try_receive(), std::nullopt);
        reg.remove_job(id);
    }
}

// The text given to `invalid_params` is the whole message, while the image url error puts its own
// words in front. -32602 is the standard JSON-RPC code for invalid params.
TEST(RpcError, CodesAndTexts) {
    EXPECT_EQ(RpcError::invalid_image_url("x").message(), "Invalid image url: x");
    EXPECT_EQ(RpcError::invalid_image_url("x").code(), -47010);
    EXPECT_EQ(RpcError::invalid_params("missing field `a`").message(), "missing field `a`");
    EXPECT_EQ(RpcError::invalid_params("t").code(), -32602);
    EXPECT_EQ(RpcError::job_not_found("j").code(), -47002);
}

}  // namespace
}  // namespace quarn
