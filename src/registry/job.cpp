/*
 * Guards one job's state, pools and target queue with a single mutex, so that requests and the
 * runner see them change together. create splits a channel: the job keeps the sending end and the
 * caller gets the receiving end. Targets then flow through add_target until finish_targets drops
 * the sender, while cancel signals through a separate token. Byte counts bypass the mutex as
 * relaxed atomics and meet the rest in summary.
 */
#include "registry/job.hpp"

#include <algorithm>
#include <chrono>

#include "quarn_observability/log.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::registry";

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return std::max<std::int64_t>(seconds, 0);
}

bool before_ready(JobState state) {
    return state == JobState::Fetching || state == JobState::Verifying;
}

}  // namespace

std::pair<std::shared_ptr<Job>, TargetsReceiver> Job::create(std::string rpc_id,
                                                             std::uint64_t job_epoch,
                                                             std::uint64_t bytes_total) {
    auto [sender, receiver] = sync::make_channel<TargetSpec>();
    auto job = std::make_shared<Job>(Private{}, std::move(rpc_id), job_epoch, bytes_total,
                                     std::move(sender));
    return {std::move(job), std::move(receiver)};
}

Job::Job(Private, std::string rpc_id, std::uint64_t job_epoch, std::uint64_t bytes_total,
         TargetsSender targets)
    : rpc_id_(std::move(rpc_id)),
      job_epoch_(job_epoch),
      bytes_total_(bytes_total),
      started_at_(now_unix_seconds()),
      targets_(std::move(targets)) {}

// A pool may be sent again only after it failed; in any other recorded state it is a conflict.
// Each refusal returns before pools_ or state_ is touched.
std::expected<void, JobError> Job::add_target(const TargetSpec& target) {
    const std::lock_guard lock(mutex_);
    if (before_ready(state_)) return std::unexpected(NotReady{rpc_id_, state_});
    // A conflict is reported before a closed target list.
    if (const auto it = pools_.find(target.pool);
        it != pools_.end() && it->second != PoolState::Failed) {
        return std::unexpected(PoolConflict{target.pool, it->second});
    }
    if (!targets_) return std::unexpected(NotReady{rpc_id_, state_});
    // The runner is gone once its receiving end is: the job is as good as removed.
    if (!targets_->send(target)) return std::unexpected(JobNotFound{rpc_id_});
    // Recorded only once the send succeeded. The runner may already hold the target, but its
    // set_pool_state waits for this lock, so Streaming cannot overwrite a newer state.
    pools_.insert_or_assign(target.pool, PoolState::Streaming);
    if (state_ == JobState::Ready) state_ = JobState::Distributing;
    return {};
}

std::expected<void, JobError> Job::finish_targets() {
    // Locals are destroyed in reverse order, so this must stay declared before the lock for the
    // sender to go after the unlock.
    std::optional<TargetsSender> dropped;  // outside the lock: it may wake the runner
    const std::lock_guard lock(mutex_);
    if (before_ready(state_)) return std::unexpected(NotReady{rpc_id_, state_});
    dropped.swap(targets_);
    return {};
}

// The first reason stays. It is stored before the token fires, so whoever the token wakes finds
// it, and the lock is released first so that they can take it.
void Job::cancel(CancelReason reason) {
    {
        const std::lock_guard lock(mutex_);
        if (!cancel_reason_) cancel_reason_ = reason;
    }
    cancel_.cancel();
}

// Check and change share one lock, so no other move can slip in between them.
void Job::transition(JobState next) {
    const std::lock_guard lock(mutex_);
    if (!is_legal_transition(state_, next)) {
        QP_WARN(kLogTarget, "invalid job state transition ignored: {} -> {} (job {})",
                job_state_name(state_), job_state_name(next), rpc_id_);
        return;
    }
    state_ = next;
}

JobState Job::state() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

std::optional<CancelReason> Job::cancel_reason() const {
    const std::lock_guard lock(mutex_);
    return cancel_reason_;
}

// Adds the pool if it is not known yet, and replaces its state without a legality check.
void Job::set_pool_state(std::string_view pool, PoolState state) {
    const std::lock_guard lock(mutex_);
    pools_.insert_or_assign(std::string(pool), state);
}

void Job::fail_streaming_pools() {
    const std::lock_guard lock(mutex_);
    for (auto& [pool, state] : pools_) {
        if (state == PoolState::Streaming) state = PoolState::Failed;
    }
}

Pools Job::pools() const {
    const std::lock_guard lock(mutex_);
    return pools_;
}

// A stream still holding the pool's earlier counter can go on writing to it, as it shares
// ownership, but summaries no longer show that count.
std::shared_ptr<ByteCounter> Job::start_pool_count(std::string_view pool) {
    auto counter = std::make_shared<ByteCounter>(0);
    const std::lock_guard lock(mutex_);
    pool_bytes_.insert_or_assign(std::string(pool), counter);
    return counter;
}

// State and pools are copied under one lock and agree with each other. Byte counts may advance
// between the reads, so they need not match that state exactly.
JobSummary Job::summary() const {
    JobSummary row;
    row.rpc_id = rpc_id_;
    row.job_epoch = job_epoch_;
    row.bytes_done = bytes_done_.load(std::memory_order_relaxed);
    row.bytes_total = bytes_total_;
    row.started_at = started_at_;
    const std::lock_guard lock(mutex_);
    row.state = state_;
    row.pools = pools_;
    for (const auto& [pool, counter] : pool_bytes_) {
        row.pool_bytes.emplace(pool, counter->load(std::memory_order_relaxed));
    }
    return row;
}

}  // namespace quarn
