#pragma once
// The in-memory table of running jobs and their state machine. One lock
// guards the whole map; every operation is a short critical section that
// never waits on anything else.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_sync/cancel_token.hpp"
#include "quarn_sync/channel.hpp"
#include "registry/spec.hpp"

namespace quarn {

enum class JobState : std::uint8_t {
    Fetching = 0,
    Verifying = 1,
    Ready = 2,
    Distributing = 3,
    Completed = 4,
    Failed = 5,
    Aborted = 6,  // keep last: kJobStates counts from it
};
/// Tables indexed by JobState are sized from this.
inline constexpr std::size_t kJobStates = static_cast<std::size_t>(JobState::Aborted) + 1;

/// "fetching", "verifying", "ready", "distributing", "completed", "failed", "aborted".
std::string_view job_state_name(JobState state) noexcept;

enum class PoolState : std::uint8_t { Streaming = 0, Done = 1, Failed = 2 };

/// "streaming", "done", "failed".
std::string_view pool_state_name(PoolState state) noexcept;

/// Why a job was cancelled; the first reason recorded wins.
enum class CancelReason : std::uint8_t { Abort, Shutdown };

/// Why a job ended other than completed; the `reason` of a terminal event.
enum class FailureKind : std::uint8_t {
    DiskGuard,
    DownloadFail,
    Sha256Mismatch,
    Abort,
    Shutdown,  // keep last: kFailureKinds counts from it
};
/// Tables indexed by FailureKind are sized from this.
inline constexpr std::size_t kFailureKinds = static_cast<std::size_t>(FailureKind::Shutdown) + 1;

/// "disk_guard", "download_fail", "sha256_mismatch", "abort", "shutdown".
std::string_view failure_kind_name(FailureKind kind) noexcept;

/// The kind's name as written in log lines: "DiskGuard", "DownloadFail", ...
std::string_view failure_kind_debug_name(FailureKind kind) noexcept;

/// Pool name to state, iterated in ascending byte order of the name.
using Pools = std::map<std::string, PoolState>;
/// Bytes streamed so far to each pool that has sent any (with progress on).
using PoolBytes = std::map<std::string, std::uint64_t, std::less<>>;

using TargetsSender = sync::Sender<TargetSpec>;
using TargetsReceiver = sync::Receiver<TargetSpec>;

/// An error that reaches the dispatcher, with its fixed JSON-RPC code.
class RpcError {
  public:
    enum class Kind {
        JobAlreadyExists,  // -47001 "Job already exists: {rpc_id}"
        JobNotFound,       // -47002 "Job not found: {rpc_id}"
        NotReady,          // -47004 "Not ready: job {rpc_id} is {state}"
        PoolConflict,      // -47005 "Pool conflict: {pool} is {pool state}"
        InvalidImageUrl,   // -47010 "Invalid image url: {reason}"
        InvalidParams,     // -32602 the decoding or validation text itself
    };

    static RpcError job_already_exists(std::string_view rpc_id);
    static RpcError job_not_found(std::string_view rpc_id);
    static RpcError not_ready(std::string_view rpc_id, JobState state);
    static RpcError pool_conflict(std::string_view pool, PoolState state);
    static RpcError invalid_image_url(std::string_view reason);
    static RpcError invalid_params(std::string text);

    Kind kind() const noexcept { return kind_; }
    std::int32_t code() const noexcept;
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const RpcError&, const RpcError&) = default;

  private:
    RpcError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

struct Job {
    std::uint64_t job_epoch = 0;
    Pools pools;
    PoolBytes pool_bytes;
    std::optional<TargetsSender> targets;  // gone once finish_targets is called
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::int64_t started_at = 0;  // seconds since the Unix epoch
    sync::CancelToken cancel;
    JobState state = JobState::Fetching;
    std::optional<CancelReason> cancel_reason;
};

/// One row of `snapshot`.
struct JobSummary {
    std::string rpc_id;
    std::uint64_t job_epoch = 0;
    JobState state = JobState::Fetching;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    Pools pools;
    std::int64_t started_at = 0;
    PoolBytes pool_bytes;
    friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

class JobRegistry {
  public:
    /// What the job runner gets from `create_job`.
    struct Created {
        sync::CancelToken cancel;
        TargetsReceiver targets;
    };

    std::expected<Created, RpcError> create_job(std::string_view rpc_id, std::uint64_t job_epoch,
                                                std::uint64_t bytes_total);
    void set_bytes_done(std::string_view rpc_id, std::uint64_t bytes);
    /// Applies a legal move; an illegal one is logged at WARN and ignored.
    void transition(std::string_view rpc_id, JobState next);
    std::expected<void, RpcError> add_target(std::string_view rpc_id, const TargetSpec& target);
    std::expected<void, RpcError> finish_targets(std::string_view rpc_id);
    std::expected<void, RpcError> abort_job(std::string_view rpc_id);
    void cancel_all();
    bool is_shutdown_cancel(std::string_view rpc_id) const;
    void fail_streaming_pools(std::string_view rpc_id);
    void set_pool_state(std::string_view rpc_id, std::string_view pool, PoolState state);
    void set_pool_bytes(std::string_view rpc_id, std::string_view pool, std::uint64_t bytes);
    Pools pools_snapshot(std::string_view rpc_id) const;
    void remove_job(std::string_view rpc_id);
    std::set<std::string> job_ids() const;
    std::size_t job_count() const;
    /// Every job, sorted by rpc_id byte-wise.
    std::vector<JobSummary> snapshot() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Map = std::unordered_map<std::string, Job, Hash, std::equal_to<>>;

    Job* find(std::string_view rpc_id);
    const Job* find(std::string_view rpc_id) const;
    static void record_cancel(Job& job, CancelReason reason);

    mutable std::mutex mutex_;
    Map jobs_;
};

/// True when moving from `from` to `to` is allowed.
bool is_legal_transition(JobState from, JobState to) noexcept;

}  // namespace quarn
