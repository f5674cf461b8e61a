#pragma once
// One job's own state: its state machine, its pools and their byte counts,
// its cancel token and the sending end of its targets. The dispatcher's
// requests and the job's runner act on the job itself, never by its id;
// each operation is a short critical section under the job's own lock, and
// the byte counts are atomics that disk and transfer threads write freely.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quarn_sync/cancel_token.hpp"
#include "quarn_sync/channel.hpp"
#include "registry/states.hpp"
#include "transfer/spec.hpp"

namespace quarn {

/// Why an operation on a job, or on the table of jobs, was refused.
struct JobAlreadyExists {
    std::string rpc_id;
    friend bool operator==(const JobAlreadyExists&, const JobAlreadyExists&) = default;
};
struct JobNotFound {
    std::string rpc_id;
    friend bool operator==(const JobNotFound&, const JobNotFound&) = default;
};
struct NotReady {
    std::string rpc_id;
    JobState state;
    friend bool operator==(const NotReady&, const NotReady&) = default;
};
struct PoolConflict {
    std::string pool;
    PoolState state;
    friend bool operator==(const PoolConflict&, const PoolConflict&) = default;
};
using JobError = std::variant<JobAlreadyExists, JobNotFound, NotReady, PoolConflict>;

using TargetsSender = sync::Sender<TargetSpec>;
using TargetsReceiver = sync::Receiver<TargetSpec>;

/// A job as the status method shows it, copied at one moment.
struct JobSummary {
    std::string rpc_id;
    std::uint64_t job_epoch = 0;
    JobState state = JobState::Fetching;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    Pools pools;
    std::int64_t started_at = 0;  // seconds since the Unix epoch
    PoolBytes pool_bytes;
    friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

/// Bytes one stream has sent; the stream writes it, summaries read it.
using ByteCounter = std::atomic<std::uint64_t>;

class Job {
    struct Private {};

  public:
    /// A new job, fetching, and the receiving end of its targets for the runner.
    static std::pair<std::shared_ptr<Job>, TargetsReceiver> create(std::string rpc_id,
                                                                   std::uint64_t job_epoch,
                                                                   std::uint64_t bytes_total);
    Job(Private, std::string rpc_id, std::uint64_t job_epoch, std::uint64_t bytes_total,
        TargetsSender targets);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::string& rpc_id() const noexcept { return rpc_id_; }
    std::uint64_t job_epoch() const noexcept { return job_epoch_; }
    std::uint64_t bytes_total() const noexcept { return bytes_total_; }
    /// Fired by `cancel`; the runner and its streams wait on it.
    const sync::CancelToken& cancel_token() const noexcept { return cancel_; }

    // ---- the dispatcher's ----

    /// Queues the target for the runner and marks its pool streaming; the
    /// first target moves a ready job to distributing.
    std::expected<void, JobError> add_target(const TargetSpec& target);
    /// No target is taken after this; the runner sees the list closed once
    /// it has taken those queued. Succeeds again when called twice.
    std::expected<void, JobError> finish_targets();
    /// Records `reason` unless one is recorded, and fires the token.
    void cancel(CancelReason reason);

    // ---- the runner's ----

    /// Applies a legal move; an illegal one is logged at WARN and ignored.
    void transition(JobState next);
    JobState state() const;
    std::optional<CancelReason> cancel_reason() const;
    void set_pool_state(std::string_view pool, PoolState state);
    /// Every pool still streaming becomes failed (the job was cancelled).
    void fail_streaming_pools();
    Pools pools() const;

    /// Bytes of the image downloaded so far; from any thread, no lock.
    void set_bytes_done(std::uint64_t bytes) noexcept {
        bytes_done_.store(bytes, std::memory_order_relaxed);
    }
    /// A counter at zero for a new stream to `pool`, shown from now on in
    /// the summary's pool bytes (a pool sent again counts afresh).
    std::shared_ptr<ByteCounter> start_pool_count(std::string_view pool);

    JobSummary summary() const;

  private:
    const std::string rpc_id_;
    const std::uint64_t job_epoch_;
    const std::uint64_t bytes_total_;
    const std::int64_t started_at_;
    const sync::CancelToken cancel_;
    std::atomic<std::uint64_t> bytes_done_{0};

    mutable std::mutex mutex_;
    JobState state_ = JobState::Fetching;
    std::optional<CancelReason> cancel_reason_;
    Pools pools_;
    std::map<std::string, std::shared_ptr<ByteCounter>, std::less<>> pool_bytes_;
    std::optional<TargetsSender> targets_;  // gone once finish_targets is called
};

}  // namespace quarn
