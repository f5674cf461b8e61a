#pragma once
// The service's metrics: one process-wide set of series, updated where the
// work happens with one atomic add. The transfers below count into the
// members they are handed; the metrics listener above reads them out.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_observability/metrics.hpp"
#include "registry/states.hpp"
#include "transfer/confirmation.hpp"

namespace quarn {

/// The JSON-RPC methods; anything else counts as "other".
enum class RpcMethod : std::uint8_t { Fetch, Distribute, Finish, Abort, Status, Other /* last */ };
inline constexpr std::size_t kRpcMethods = static_cast<std::size_t>(RpcMethod::Other) + 1;
RpcMethod rpc_method(std::string_view name) noexcept;

enum class PublishKind : std::uint8_t { Response, Event /* last */ };
inline constexpr std::size_t kPublishKinds = static_cast<std::size_t>(PublishKind::Event) + 1;

/// "image-fetch", ..., "other".
std::string_view rpc_method_name(RpcMethod method) noexcept;
/// "response", "event".
std::string_view publish_kind_name(PublishKind kind) noexcept;

/// The terminal states (completed, failed, aborted), and the reasons a job
/// ends with: none, then each FailureKind.
inline constexpr std::size_t kTerminalStates = 3;
inline constexpr std::size_t kEndReasons = kFailureKinds + 1;
inline constexpr JobState kTerminalStateOrder[kTerminalStates] = {
    JobState::Completed, JobState::Failed, JobState::Aborted};

struct ServiceMetrics {
    obs::Counter jobs_started;
    // By terminal state, then reason.
    std::array<obs::Counter, kTerminalStates * kEndReasons> jobs_ended;
    obs::Counter bytes_downloaded;
    obs::Counter download_retries;
    obs::Counter download_joins;         // fetches served by another job's download
    obs::Counter image_cache_hits;       // fetches served by a kept image (SPOOL_CACHE_BYTES)
    obs::Counter image_cache_misses;     // fetches that found none kept and downloaded
    obs::Counter image_cache_evictions;  // kept images removed for the budget or for room
    obs::Gauge image_cache_bytes;        // what the kept images take
    obs::Gauge downloads_waiting;        // for a place at their image host
    obs::Counter bytes_streamed;
    obs::Histogram download_seconds{0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};
    obs::Histogram stream_seconds{0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};
    std::array<obs::Counter, 2> pool_results;  // done, failed
    // By Confirmation; None (the target did not ask) is not shown.
    std::array<obs::Counter, kConfirmations> pool_confirmations;
    std::array<obs::Counter, kRpcMethods * 2> requests;  // by method, then ok / error
    obs::Histogram request_seconds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};
    std::array<obs::Counter, kPublishKinds * 2> publish_attempts;  // by kind, then ok / failed
    obs::Counter publishes_given_up;
    obs::Counter requests_answered_again;  // a request id known: its first response sent
    obs::Gauge events_waiting;             // held until a broker node takes them
    obs::Counter events_dropped;           // from a full hold
    obs::Counter consumer_reconnects;
    obs::Counter cleanup_removed;

    void job_ended(JobState state, std::optional<FailureKind> reason) noexcept;
    void request(RpcMethod method, bool ok, double seconds) noexcept;
    void publish_attempt(PublishKind kind, bool ok) noexcept;
    void confirmed(Confirmation c) noexcept {
        pool_confirmations[static_cast<std::size_t>(c)].add();
    }

    /// The dispatch consumer's state, for the health check.
    void consuming() noexcept;
    void not_consuming(std::string reason);
    bool is_consuming() const;
    /// Why responses and events cannot arrive (the event queue is missing);
    /// empty: they can.
    void event_queue_problem(std::string reason);
    /// Empty while consuming with an event queue; otherwise why not.
    std::string health() const;
    /// The broker node the consumer consumes from; empty while it does not.
    void consuming_from(std::string node);
    std::string consuming_from() const;

  private:
    mutable std::mutex health_mutex_;
    std::string not_consuming_ = "dispatch consumer has not started";
    std::string event_queue_problem_;
    std::string node_;
};

/// The process-wide set.
ServiceMetrics& metrics() noexcept;

}  // namespace quarn
