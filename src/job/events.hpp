#pragma once
// Job events: what the dispatcher learns about a job without asking, and the
// in-process queue that carries them to the publisher.

#include <cstdint>
#include <optional>
#include <string>

#include "quarn_sync/channel.hpp"
#include "registry/registry.hpp"

namespace quarn {

struct JobEvent {
    std::string rpc_id;
    std::uint64_t job_epoch = 0;
    std::optional<std::string> pool;    // pool events only
    std::string state;                  // a job state name, or a pool state name for pool events
    std::optional<FailureKind> reason;  // terminal failed and aborted events
    std::optional<std::string> error;   // failed pool events and terminal failed events
    std::optional<Pools> pools;         // terminal events only
    std::optional<std::uint64_t> bytes_done;   // progress events only
    std::optional<std::uint64_t> bytes_total;  // progress events only

    /// The image is downloaded and verified.
    static JobEvent ready(std::string rpc_id, std::uint64_t job_epoch);

    /// One stream ended: done, or failed with its failure text.
    static JobEvent pool_result(std::string rpc_id, std::uint64_t job_epoch, std::string pool,
                                PoolState state, std::optional<std::string> error);

    /// The job ended: completed, failed (with kind and text) or aborted (with kind).
    static JobEvent terminal(std::string rpc_id, std::uint64_t job_epoch, JobState state,
                             std::optional<FailureKind> reason, std::optional<std::string> error,
                             Pools pools);

    /// How far a download (no pool) or a stream has come: state "progress".
    static JobEvent progress(std::string rpc_id, std::uint64_t job_epoch,
                             std::optional<std::string> pool, std::uint64_t bytes_done,
                             std::uint64_t bytes_total);
    bool is_progress() const noexcept { return bytes_done.has_value(); }

    /// Compact JSON, keys in the fixed order, absent fields left out.
    std::string to_json() const;

    /// Ready and terminal events are published with a broker confirm.
    bool needs_confirm() const noexcept { return !pool.has_value() && !is_progress(); }

    friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

/// Many senders (one per job runner), one receiver (the publisher).
using PublishSender = sync::Sender<JobEvent>;
using PublishReceiver = sync::Receiver<JobEvent>;

inline std::pair<PublishSender, PublishReceiver> make_publish_queue() {
    return sync::make_channel<JobEvent>();
}

}  // namespace quarn
