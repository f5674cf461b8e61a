#pragma once
// Job events: what the dispatcher learns about a job without asking, and the
// in-process queue that carries them to the publisher.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarn_sync/channel.hpp"
#include "registry/states.hpp"

namespace quarn {

/// The image is downloaded and verified.
struct ReadyEvent {
    friend bool operator==(const ReadyEvent&, const ReadyEvent&) = default;
};

/// One stream ended: done (confirmed by the pool, when the target asked for
/// it), or failed with its failure text.
struct PoolResultEvent {
    std::string pool;
    PoolState state = PoolState::Done;
    std::optional<std::string> error;
    bool confirmed = false;
    friend bool operator==(const PoolResultEvent&, const PoolResultEvent&) = default;
};

/// The job ended: completed, failed (with kind and text) or aborted (with kind).
struct TerminalEvent {
    JobState state = JobState::Completed;
    std::optional<FailureKind> reason;
    std::optional<std::string> error;
    Pools pools;
    friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;
};

/// How far a download (no pool) or a stream has come.
struct ProgressEvent {
    std::optional<std::string> pool;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

struct JobEvent {
    using Kind = std::variant<ReadyEvent, PoolResultEvent, TerminalEvent, ProgressEvent>;

    std::string rpc_id;
    std::uint64_t job_epoch = 0;
    Kind kind;

    static JobEvent ready(std::string rpc_id, std::uint64_t job_epoch);
    static JobEvent pool_result(std::string rpc_id, std::uint64_t job_epoch, std::string pool,
                                PoolState state, std::optional<std::string> error,
                                bool confirmed = false);
    static JobEvent terminal(std::string rpc_id, std::uint64_t job_epoch, JobState state,
                             std::optional<FailureKind> reason, std::optional<std::string> error,
                             Pools pools);
    static JobEvent progress(std::string rpc_id, std::uint64_t job_epoch,
                             std::optional<std::string> pool, std::uint64_t bytes_done,
                             std::uint64_t bytes_total);

    bool is_progress() const noexcept { return std::holds_alternative<ProgressEvent>(kind); }

    /// Compact JSON, keys in the fixed order, absent fields left out.
    std::string to_json() const;

    /// Ready and terminal events are published with a broker confirm.
    bool needs_confirm() const noexcept {
        return std::holds_alternative<ReadyEvent>(kind) ||
               std::holds_alternative<TerminalEvent>(kind);
    }

    friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

/// Many senders (one per job runner), one receiver (the publisher).
using PublishSender = sync::Sender<JobEvent>;
using PublishReceiver = sync::Receiver<JobEvent>;

inline std::pair<PublishSender, PublishReceiver> make_publish_queue() {
    return sync::make_channel<JobEvent>();
}

}  // namespace quarn
