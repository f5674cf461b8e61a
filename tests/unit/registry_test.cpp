// The job object and its state machine, driven without a runner; the index
// of jobs; the refusals as the dispatcher is told of them.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <variant>

#include "global_log.hpp"
#include "methods/rpc_error.hpp"
#include "registry/registry.hpp"
#include "scoped_thread.hpp"

namespace quarn {

// gtest prints a refusal by its kind and fields.
void PrintTo(const JobError& error, std::ostream* out) {
    std::visit(
        [out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, JobAlreadyExists>)
                *out << "JobAlreadyExists " << e.rpc_id;
            if constexpr (std::is_same_v<E, JobNotFound>) *out << "JobNotFound " << e.rpc_id;
            if constexpr (std::is_same_v<E, NotReady>) {
                *out << "NotReady " << e.rpc_id << " " << job_state_name(e.state);
            }
            if constexpr (std::is_same_v<E, PoolConflict>) {
                *out << "PoolConflict " << e.pool << " " << pool_state_name(e.state);
            }
        },
        error);
}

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

// Brings a fresh job to `state` through legal moves only.
std::pair<std::shared_ptr<Job>, TargetsReceiver> job_in(JobState state, std::string id = "j") {
    auto made = Job::create(std::move(id), 1, 100);
    const std::map<JobState, std::vector<JobState>> paths = {
        {Fetching, {}},
        {Verifying, {Verifying}},
        {Ready, {Verifying, Ready}},
        {Distributing, {Verifying, Ready, Distributing}},
        {Completed, {Verifying, Ready, Completed}},
        {Failed, {Failed}},
        {Aborted, {Aborted}},
    };
    for (const JobState step : paths.at(state)) made.first->transition(step);
    EXPECT_EQ(made.first->state(), state);
    return made;
}

TEST(JobStateMachine, TransitionLegalityTableInFull) {
    const std::set<std::pair<JobState, JobState>> legal = {
        {Fetching, Verifying},     {Fetching, Failed},      {Fetching, Aborted},
        {Verifying, Ready},        {Verifying, Failed},     {Verifying, Aborted},
        {Ready, Distributing},     {Ready, Completed},      {Ready, Aborted},
        {Distributing, Completed}, {Distributing, Aborted},
    };
    for (const JobState from : kAllStates) {
        for (const JobState to : kAllStates) {
            auto [job, targets] = job_in(from);
            job->transition(to);
            const JobState expected = legal.contains({from, to}) ? to : from;
            EXPECT_EQ(job->state(), expected)
                << job_state_name(from) << " -> " << job_state_name(to);
            EXPECT_EQ(is_legal_transition(from, to), legal.contains({from, to}));
        }
    }
}

TEST(JobStateMachine, RefusedTransitionIsLoggedAndIgnored) {
    auto& log = test::GlobalLog::instance();
    auto [job, targets] = job_in(Distributing, "warned");
    job->transition(Failed);
    EXPECT_EQ(job->state(), Distributing);
    const auto records = log.records();
    const auto it = std::ranges::find_if(records, [](const auto& r) {
        return r["message"] ==
               "invalid job state transition ignored: distributing -> failed (job warned)";
    });
    ASSERT_NE(it, records.end());
    EXPECT_EQ((*it)["level"], "WARN");
    EXPECT_EQ((*it)["target"], "quarn_pellofin::registry");
}

// One script per row: the dispatcher's and the runner's operations on one
// job in order, each with what it must answer and the state and pools after.
struct JobStep {
    enum class Op { Move, Add, Finish, PoolDone, PoolFailed, FailStreaming, DropRunner };
    Op op;
    std::variant<JobState, std::string> arg = std::string();
    std::optional<JobError> refused = std::nullopt;
    JobState state_after = Fetching;
    Pools pools_after = {};
};

struct JobStepScript {
    const char* name;
    std::vector<JobStep> steps;
};

std::expected<void, JobError> apply_step(Job& job, TargetsReceiver& targets, const JobStep& step) {
    const auto text = [&] {
        return std::get<std::string>(step.arg);
    };
    switch (step.op) {
        case JobStep::Op::Move:
            job.transition(std::get<JobState>(step.arg));
            return {};
        case JobStep::Op::Add:
            return job.add_target(target(text()));
        case JobStep::Op::Finish:
            return job.finish_targets();
        case JobStep::Op::PoolDone:
            job.set_pool_state(text(), PoolState::Done);
            return {};
        case JobStep::Op::PoolFailed:
            job.set_pool_state(text(), PoolState::Failed);
            return {};
        case JobStep::Op::FailStreaming:
            job.fail_streaming_pools();
            return {};
        case JobStep::Op::DropRunner: {
            const TargetsReceiver gone = std::move(targets);
            return {};
        }
    }
    return {};
}

class JobScript : public ::testing::TestWithParam<JobStepScript> {};

TEST_P(JobScript, EachStepAnswersAndLeavesTheJobAsExpected) {
    auto [job, targets] = Job::create("j", 1, 100);
    std::size_t n = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++);
        const auto answered = apply_step(*job, targets, step);
        if (step.refused) {
            ASSERT_FALSE(answered);
            EXPECT_EQ(answered.error(), *step.refused);
        } else {
            EXPECT_TRUE(answered);
        }
        EXPECT_EQ(job->state(), step.state_after);
        EXPECT_EQ(job->pools(), step.pools_after);
    }
}

using Op = JobStep::Op;
const Pools kP1Streaming{{"p1", PoolState::Streaming}};

INSTANTIATE_TEST_SUITE_P(
    Table, JobScript,
    ::testing::Values(
        JobStepScript{"a_target_before_ready_is_refused_with_the_state",
                      {{Op::Add, "p1", NotReady{"j", Fetching}, Fetching},
                       {Op::Move, Verifying, {}, Verifying},
                       {Op::Add, "p1", NotReady{"j", Verifying}, Verifying},
                       {Op::Finish, "", NotReady{"j", Verifying}, Verifying}}},
        JobStepScript{"the_first_target_starts_distributing",
                      {{Op::Move, Verifying, {}, Verifying},
                       {Op::Move, Ready, {}, Ready},
                       {Op::Add, "p1", {}, Distributing, kP1Streaming},
                       {Op::Move, Completed, {}, Completed, kP1Streaming}}},
        JobStepScript{
            "a_conflict_is_reported_before_the_closed_list",
            {{Op::Move, Verifying, {}, Verifying},
             {Op::Move, Ready, {}, Ready},
             {Op::Add, "p1", {}, Distributing, kP1Streaming},
             {Op::Add, "p1", PoolConflict{"p1", PoolState::Streaming}, Distributing, kP1Streaming},
             {Op::Finish, "", {}, Distributing, kP1Streaming},
             {Op::Finish, "", {}, Distributing, kP1Streaming},
             {Op::Add, "p1", PoolConflict{"p1", PoolState::Streaming}, Distributing, kP1Streaming},
             {Op::Add, "p2", NotReady{"j", Distributing}, Distributing, kP1Streaming}}},
        JobStepScript{"a_failed_pool_may_be_sent_again_a_done_one_may_not",
                      {{Op::Move, Verifying, {}, Verifying},
                       {Op::Move, Ready, {}, Ready},
                       {Op::Add, "p1", {}, Distributing, kP1Streaming},
                       {Op::Add,
                        "p2",
                        {},
                        Distributing,
                        {{"p1", PoolState::Streaming}, {"p2", PoolState::Streaming}}},
                       {Op::PoolFailed,
                        "p1",
                        {},
                        Distributing,
                        {{"p1", PoolState::Failed}, {"p2", PoolState::Streaming}}},
                       {Op::PoolDone,
                        "p2",
                        {},
                        Distributing,
                        {{"p1", PoolState::Failed}, {"p2", PoolState::Done}}},
                       {Op::Add,
                        "p1",
                        {},
                        Distributing,
                        {{"p1", PoolState::Streaming}, {"p2", PoolState::Done}}},
                       {Op::Add,
                        "p2",
                        PoolConflict{"p2", PoolState::Done},
                        Distributing,
                        {{"p1", PoolState::Streaming}, {"p2", PoolState::Done}}}}},
        JobStepScript{"a_cancel_fails_only_the_pools_still_streaming",
                      {{Op::Move, Verifying, {}, Verifying},
                       {Op::Move, Ready, {}, Ready},
                       {Op::Add, "b", {}, Distributing, {{"b", PoolState::Streaming}}},
                       {Op::Add,
                        "a",
                        {},
                        Distributing,
                        {{"a", PoolState::Streaming}, {"b", PoolState::Streaming}}},
                       {Op::PoolDone,
                        "a",
                        {},
                        Distributing,
                        {{"a", PoolState::Done}, {"b", PoolState::Streaming}}},
                       {Op::FailStreaming,
                        "",
                        {},
                        Distributing,
                        {{"a", PoolState::Done}, {"b", PoolState::Failed}}}}},
        JobStepScript{"a_target_after_the_runner_is_gone_changes_nothing",
                      {{Op::Move, Verifying, {}, Verifying},
                       {Op::Move, Ready, {}, Ready},
                       {Op::DropRunner, "", {}, Ready},
                       {Op::Add, "p1", JobNotFound{"j"}, Ready}}},
        JobStepScript{"finishing_a_ready_job_keeps_it_ready_with_no_pools",
                      {{Op::Move, Verifying, {}, Verifying},
                       {Op::Move, Ready, {}, Ready},
                       {Op::Finish, "", {}, Ready},
                       {Op::Move, Completed, {}, Completed}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Job, AddTargetQueuesItAndFinishClosesTheList) {
    auto [job, targets] = job_in(Ready);
    ASSERT_TRUE(job->add_target(target("p1")));
    EXPECT_EQ(targets.try_receive(), target("p1"));
    EXPECT_FALSE(targets.is_closed());
    ASSERT_TRUE(job->finish_targets());
    EXPECT_TRUE(targets.is_closed());
}

TEST(Job, CancelReasonsFirstOneWins) {
    auto [aborted, a_targets] = job_in(Ready, "a");
    auto [done, d_targets] = job_in(Completed, "d");
    aborted->cancel(CancelReason::Abort);
    aborted->cancel(CancelReason::Shutdown);
    EXPECT_TRUE(aborted->cancel_token().is_cancelled());
    EXPECT_EQ(aborted->cancel_reason(), CancelReason::Abort);
    EXPECT_EQ(done->cancel_reason(), std::nullopt);
    done->cancel(CancelReason::Abort);  // terminal states too
    EXPECT_TRUE(done->cancel_token().is_cancelled());
}

TEST(Job, SummaryCarriesTheCountsAndAFreshCountPerStream) {
    auto [job, targets] = job_in(Ready);
    job->set_bytes_done(100);
    auto first = job->start_pool_count("p1");
    first->store(40);
    EXPECT_EQ(job->summary().pool_bytes, (PoolBytes{{"p1", 40}}));
    // The pool sent again counts afresh, whatever the stream before still writes.
    auto second = job->start_pool_count("p1");
    first->store(90);
    const JobSummary row = job->summary();
    EXPECT_EQ(row.pool_bytes, (PoolBytes{{"p1", 0}}));
    EXPECT_EQ(row.bytes_done, 100u);
    EXPECT_EQ(row.bytes_total, 100u);
    EXPECT_EQ(row.state, Ready);
    EXPECT_GT(row.started_at, 1'700'000'000);
}

TEST(Job, ConcurrentAddTargetForOnePoolHasOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        auto [job, targets] = job_in(Ready);
        std::atomic<int> wins{0};
        std::atomic<int> conflicts{0};
        std::barrier start(kThreads);
        {
            std::vector<test::ScopedThread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, &job = job] {
                    start.arrive_and_wait();
                    const auto r = job->add_target(target("pool"));
                    if (r) {
                        ++wins;
                    } else if (std::holds_alternative<PoolConflict>(r.error())) {
                        ++conflicts;
                    }
                });
            }
        }
        ASSERT_EQ(wins, 1) << "round " << round;
        ASSERT_EQ(conflicts, kThreads - 1);
        EXPECT_EQ(targets.try_receive(), target("pool"));
        EXPECT_EQ(targets.try_receive(), std::nullopt);
    }
}

TEST(JobRegistry, CreateRefusesARegisteredIdInAnyState) {
    JobRegistry reg;
    auto created = reg.create_job("j", 1, 5);
    ASSERT_TRUE(created);
    for (const JobState step : {Verifying, Ready, Completed}) created->job->transition(step);
    const auto again = reg.create_job("j", 2, 5);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), JobError{JobAlreadyExists{"j"}});
    EXPECT_EQ(reg.snapshot().front().job_epoch, 1u);
}

TEST(JobRegistry, FindsRegisteredJobsOnly) {
    JobRegistry reg;
    auto created = reg.create_job("j", 1, 5);
    ASSERT_TRUE(created);
    EXPECT_EQ(reg.find("j"), created->job);
    EXPECT_EQ(reg.find("J").error(), JobError{JobNotFound{"J"}});
    reg.remove_job("j");
    reg.remove_job("j");
    EXPECT_EQ(reg.find("j").error(), JobError{JobNotFound{"j"}});
    EXPECT_EQ(reg.job_count(), 0u);
}

TEST(JobRegistry, RemovingTheLastHolderClosesTheTargets) {
    JobRegistry reg;
    auto created = reg.create_job("j", 1, 5);
    ASSERT_TRUE(created);
    TargetsReceiver targets = std::move(created->targets);
    created->job.reset();
    reg.remove_job("j");
    EXPECT_TRUE(targets.is_closed());
}

TEST(JobRegistry, CancelAllRecordsShutdownWhereNoReasonIs) {
    JobRegistry reg;
    auto aborted = reg.create_job("a", 1, 5);
    auto running = reg.create_job("s", 1, 5);
    ASSERT_TRUE(aborted && running);
    aborted->job->cancel(CancelReason::Abort);
    reg.cancel_all();
    EXPECT_EQ(aborted->job->cancel_reason(), CancelReason::Abort);
    EXPECT_EQ(running->job->cancel_reason(), CancelReason::Shutdown);
    EXPECT_TRUE(running->job->cancel_token().is_cancelled());
}

TEST(JobRegistry, SnapshotSortedByteWise) {
    JobRegistry reg;
    EXPECT_TRUE(reg.snapshot().empty());
    std::vector<JobRegistry::Created> keep;
    for (const char* id : {"b", "ab", "a", "B", "\xc3\xa9"})
        keep.push_back(*reg.create_job(id, 9, 50));
    keep[2].job->set_bytes_done(20);
    std::vector<std::string> ids;
    for (const auto& row : reg.snapshot()) ids.push_back(row.rpc_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
    const JobSummary a = reg.snapshot()[1];
    EXPECT_EQ(a.bytes_done, 20u);
    EXPECT_EQ(a.bytes_total, 50u);
    EXPECT_EQ(a.job_epoch, 9u);
    EXPECT_EQ(reg.job_ids(), (std::set<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
    EXPECT_EQ(reg.job_count(), 5u);
}

TEST(RpcError, EveryRefusalWithItsCodeAndText) {
    const std::pair<JobError, std::pair<std::int32_t, std::string>> cases[] = {
        {JobAlreadyExists{"j"}, {-47001, "Job already exists: j"}},
        {JobNotFound{"j"}, {-47002, "Job not found: j"}},
        {NotReady{"j", Verifying}, {-47004, "Not ready: job j is verifying"}},
        {PoolConflict{"p1", PoolState::Done}, {-47005, "Pool conflict: p1 is done"}},
    };
    for (const auto& [refusal, expected] : cases) {
        const RpcError error = RpcError::from(refusal);
        EXPECT_EQ(error.code(), expected.first) << expected.second;
        EXPECT_EQ(error.message(), expected.second);
    }
    EXPECT_EQ(RpcError::invalid_image_url("x").message(), "Invalid image url: x");
    EXPECT_EQ(RpcError::invalid_image_url("x").code(), -47010);
    EXPECT_EQ(RpcError::invalid_params("missing field `a`").message(), "missing field `a`");
    EXPECT_EQ(RpcError::invalid_params("t").code(), -32602);
}

}  // namespace
}  // namespace quarn
