#include "registry/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "quarn_observability/log.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::registry";

std::int64_t now_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return std::max<std::int64_t>(seconds, 0);
}

}  // namespace

std::string_view job_state_name(JobState state) noexcept {
    switch (state) {
        case JobState::Fetching:
            return "fetching";
        case JobState::Verifying:
            return "verifying";
        case JobState::Ready:
            return "ready";
        case JobState::Distributing:
            return "distributing";
        case JobState::Completed:
            return "completed";
        case JobState::Failed:
            return "failed";
        case JobState::Aborted:
            return "aborted";
    }
    return "unknown";
}

std::string_view pool_state_name(PoolState state) noexcept {
    switch (state) {
        case PoolState::Streaming:
            return "streaming";
        case PoolState::Done:
            return "done";
        case PoolState::Failed:
            return "failed";
    }
    return "unknown";
}

std::string_view failure_kind_name(FailureKind kind) noexcept {
    switch (kind) {
        case FailureKind::DiskGuard:
            return "disk_guard";
        case FailureKind::DownloadFail:
            return "download_fail";
        case FailureKind::Sha256Mismatch:
            return "sha256_mismatch";
        case FailureKind::Abort:
            return "abort";
        case FailureKind::Shutdown:
            return "shutdown";
    }
    return "unknown";
}

std::string_view failure_kind_debug_name(FailureKind kind) noexcept {
    switch (kind) {
        case FailureKind::DiskGuard:
            return "DiskGuard";
        case FailureKind::DownloadFail:
            return "DownloadFail";
        case FailureKind::Sha256Mismatch:
            return "Sha256Mismatch";
        case FailureKind::Abort:
            return "Abort";
        case FailureKind::Shutdown:
            return "Shutdown";
    }
    return "Unknown";
}

// ---- RpcError ----

RpcError RpcError::job_already_exists(std::string_view rpc_id) {
    return {Kind::JobAlreadyExists, fmt::format("Job already exists: {}", rpc_id)};
}
RpcError RpcError::job_not_found(std::string_view rpc_id) {
    return {Kind::JobNotFound, fmt::format("Job not found: {}", rpc_id)};
}
RpcError RpcError::not_ready(std::string_view rpc_id, JobState state) {
    return {Kind::NotReady, fmt::format("Not ready: job {} is {}", rpc_id, job_state_name(state))};
}
RpcError RpcError::pool_conflict(std::string_view pool, PoolState state) {
    return {Kind::PoolConflict,
            fmt::format("Pool conflict: {} is {}", pool, pool_state_name(state))};
}
RpcError RpcError::invalid_image_url(std::string_view reason) {
    return {Kind::InvalidImageUrl, fmt::format("Invalid image url: {}", reason)};
}
RpcError RpcError::invalid_params(std::string text) {
    return {Kind::InvalidParams, std::move(text)};
}

std::int32_t RpcError::code() const noexcept {
    switch (kind_) {
        case Kind::JobAlreadyExists:
            return -47001;
        case Kind::JobNotFound:
            return -47002;
        case Kind::NotReady:
            return -47004;
        case Kind::PoolConflict:
            return -47005;
        case Kind::InvalidImageUrl:
            return -47010;
        case Kind::InvalidParams:
            return -32602;
    }
    return -32603;
}

// ---- state machine ----

bool is_legal_transition(JobState from, JobState to) noexcept {
    using enum JobState;
    switch (from) {
        case Fetching:
            return to == Verifying || to == Failed || to == Aborted;
        case Verifying:
            return to == Ready || to == Failed || to == Aborted;
        case Ready:
            return to == Distributing || to == Completed || to == Aborted;
        case Distributing:
            return to == Completed || to == Aborted;
        case Completed:
        case Failed:
        case Aborted:
            return false;
    }
    return false;
}

// ---- JobRegistry ----

Job* JobRegistry::find(std::string_view rpc_id) {
    const auto it = jobs_.find(rpc_id);
    return it == jobs_.end() ? nullptr : &it->second;
}

const Job* JobRegistry::find(std::string_view rpc_id) const {
    const auto it = jobs_.find(rpc_id);
    return it == jobs_.end() ? nullptr : &it->second;
}

void JobRegistry::record_cancel(Job& job, CancelReason reason) {
    if (!job.cancel_reason) job.cancel_reason = reason;
    job.cancel.cancel();
}

std::expected<JobRegistry::Created, RpcError> JobRegistry::create_job(std::string_view rpc_id,
                                                                      std::uint64_t job_epoch,
                                                                      std::uint64_t bytes_total) {
    const std::lock_guard lock(mutex_);
    if (jobs_.contains(rpc_id)) return std::unexpected(RpcError::job_already_exists(rpc_id));
    auto [sender, receiver] = sync::make_channel<TargetSpec>();
    Job job;
    job.job_epoch = job_epoch;
    job.targets.emplace(std::move(sender));
    job.bytes_total = bytes_total;
    job.started_at = now_unix_seconds();
    sync::CancelToken cancel = job.cancel;
    jobs_.emplace(std::string(rpc_id), std::move(job));
    return Created{std::move(cancel), std::move(receiver)};
}

void JobRegistry::set_bytes_done(std::string_view rpc_id, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (Job* job = find(rpc_id)) job->bytes_done = bytes;
}

void JobRegistry::transition(std::string_view rpc_id, JobState next) {
    const std::lock_guard lock(mutex_);
    Job* job = find(rpc_id);
    if (job == nullptr) return;
    if (!is_legal_transition(job->state, next)) {
        QP_WARN(kLogTarget, "invalid job state transition ignored: {} -> {} (job {})",
                job_state_name(job->state), job_state_name(next), rpc_id);
        return;
    }
    job->state = next;
}

std::expected<void, RpcError> JobRegistry::add_target(std::string_view rpc_id,
                                                      const TargetSpec& target) {
    const std::lock_guard lock(mutex_);
    Job* job = find(rpc_id);
    if (job == nullptr) return std::unexpected(RpcError::job_not_found(rpc_id));
    if (job->state == JobState::Fetching || job->state == JobState::Verifying) {
        return std::unexpected(RpcError::not_ready(rpc_id, job->state));
    }
    if (const auto it = job->pools.find(target.pool);
        it != job->pools.end() && it->second != PoolState::Failed) {
        return std::unexpected(RpcError::pool_conflict(target.pool, it->second));
    }
    if (!job->targets) return std::unexpected(RpcError::not_ready(rpc_id, job->state));
    // The runner is gone once its receiving end is: the job is as good as removed.
    if (!job->targets->send(target)) return std::unexpected(RpcError::job_not_found(rpc_id));
    job->pools.insert_or_assign(target.pool, PoolState::Streaming);
    if (job->state == JobState::Ready) job->state = JobState::Distributing;
    return {};
}

std::expected<void, RpcError> JobRegistry::finish_targets(std::string_view rpc_id) {
    const std::lock_guard lock(mutex_);
    Job* job = find(rpc_id);
    if (job == nullptr) return std::unexpected(RpcError::job_not_found(rpc_id));
    if (job->state == JobState::Fetching || job->state == JobState::Verifying) {
        return std::unexpected(RpcError::not_ready(rpc_id, job->state));
    }
    job->targets.reset();
    return {};
}

std::expected<void, RpcError> JobRegistry::abort_job(std::string_view rpc_id) {
    const std::lock_guard lock(mutex_);
    Job* job = find(rpc_id);
    if (job == nullptr) return std::unexpected(RpcError::job_not_found(rpc_id));
    record_cancel(*job, CancelReason::Abort);
    return {};
}

void JobRegistry::cancel_all() {
    const std::lock_guard lock(mutex_);
    for (auto& [id, job] : jobs_) record_cancel(job, CancelReason::Shutdown);
}

bool JobRegistry::is_shutdown_cancel(std::string_view rpc_id) const {
    const std::lock_guard lock(mutex_);
    const Job* job = find(rpc_id);
    return job != nullptr && job->cancel_reason == CancelReason::Shutdown;
}

void JobRegistry::fail_streaming_pools(std::string_view rpc_id) {
    const std::lock_guard lock(mutex_);
    Job* job = find(rpc_id);
    if (job == nullptr) return;
    for (auto& [pool, state] : job->pools) {
        if (state == PoolState::Streaming) state = PoolState::Failed;
    }
}

void JobRegistry::set_pool_state(std::string_view rpc_id, std::string_view pool, PoolState state) {
    const std::lock_guard lock(mutex_);
    if (Job* job = find(rpc_id)) job->pools.insert_or_assign(std::string(pool), state);
}

void JobRegistry::set_pool_bytes(std::string_view rpc_id, std::string_view pool,
                                 std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (Job* job = find(rpc_id)) job->pool_bytes.insert_or_assign(std::string(pool), bytes);
}

Pools JobRegistry::pools_snapshot(std::string_view rpc_id) const {
    const std::lock_guard lock(mutex_);
    const Job* job = find(rpc_id);
    return job == nullptr ? Pools{} : job->pools;
}

void JobRegistry::remove_job(std::string_view rpc_id) {
    // The entry's sender and token handle go outside the lock: dropping the
    // sender may complete a waiting receive.
    std::optional<Job> removed;
    {
        const std::lock_guard lock(mutex_);
        if (auto node = jobs_.extract(std::string(rpc_id)); !node.empty()) {
            removed.emplace(std::move(node.mapped()));
        }
    }
}

std::set<std::string> JobRegistry::job_ids() const {
    const std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, job] : jobs_) ids.insert(id);
    return ids;
}

std::size_t JobRegistry::job_count() const {
    const std::lock_guard lock(mutex_);
    return jobs_.size();
}

std::vector<JobSummary> JobRegistry::snapshot() const {
    std::vector<JobSummary> rows;
    {
        const std::lock_guard lock(mutex_);
        rows.reserve(jobs_.size());
        for (const auto& [id, job] : jobs_) {
            rows.push_back({id, job.job_epoch, job.state, job.bytes_done, job.bytes_total,
                            job.pools, job.started_at, job.pool_bytes});
        }
    }
    std::ranges::stable_sort(rows, {}, &JobSummary::rpc_id);
    return rows;
}

}  // namespace quarn
