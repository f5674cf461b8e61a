/*
 * Turns typed events into slots of flat counter arrays and keeps the text behind the health check.
 * Each two-part index is the first part times the size of the second, plus the second, so a reader
 * must use the same layout. The health strings share one mutex, since they change as whole values,
 * unlike the counters.
 */
#include "counters/metrics.hpp"

namespace quarn {

namespace {

// Indexed by RpcMethod, so the order must match the enum, with "other" last.
constexpr std::string_view kMethodNames[kRpcMethods] = {"image-fetch",
                                                        "image-distribute",
                                                        "image-distribute-finish",
                                                        "image-distribute-abort",
                                                        "image-distribute-status",
                                                        "other"};

constexpr std::string_view kPublishKindNames[] = {"response", "event"};
static_assert(std::size(kPublishKindNames) == kPublishKinds);

// Must agree with kTerminalStateOrder. Any state other than failed or aborted lands in slot 0,
// completed.
std::size_t terminal_index(JobState state) noexcept {
    switch (state) {
        case JobState::Failed:
            return 1;
        case JobState::Aborted:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

std::string_view rpc_method_name(RpcMethod method) noexcept {
    return kMethodNames[static_cast<std::size_t>(method)];
}

std::string_view publish_kind_name(PublishKind kind) noexcept {
    return kPublishKindNames[static_cast<std::size_t>(kind)];
}

RpcMethod rpc_method(std::string_view name) noexcept {
    for (std::size_t i = 0; i + 1 < kRpcMethods; ++i) {
        if (kMethodNames[i] == name) return static_cast<RpcMethod>(i);
    }
    return RpcMethod::Other;
}

void ServiceMetrics::job_ended(JobState state, std::optional<FailureKind> reason) noexcept {
    // Slot 0 means no reason, so each FailureKind moves up by one. A failed job without a reason
    // counts at 1 * kEndReasons + 0.
    const std::size_t why = reason ? static_cast<std::size_t>(*reason) + 1 : 0;
    jobs_ended[terminal_index(state) * kEndReasons + why].add();
}

void ServiceMetrics::request(RpcMethod method, bool ok, double seconds) noexcept {
    // Even slots are ok, odd ones errors: a failed Finish (2) goes to 2 * 2 + 1 = 5.
    requests[static_cast<std::size_t>(method) * 2 + (ok ? 0 : 1)].add();
    request_seconds.observe(seconds);
}

void ServiceMetrics::publish_attempt(PublishKind kind, bool ok) noexcept {
    publish_attempts[static_cast<std::size_t>(kind) * 2 + (ok ? 0 : 1)].add();
}

void ServiceMetrics::consuming() noexcept {
    const std::lock_guard lock(health_mutex_);
    not_consuming_.clear();
}

void ServiceMetrics::not_consuming(std::string reason) {
    const std::lock_guard lock(health_mutex_);
    // The reason must not be empty, as empty text reads as consuming.
    not_consuming_ = std::move(reason);
    node_.clear();
}

void ServiceMetrics::consuming_from(std::string node) {
    const std::lock_guard lock(health_mutex_);
    node_ = std::move(node);
}

std::string ServiceMetrics::consuming_from() const {
    const std::lock_guard lock(health_mutex_);
    return node_;
}

bool ServiceMetrics::is_consuming() const {
    const std::lock_guard lock(health_mutex_);
    return not_consuming_.empty();
}

void ServiceMetrics::event_queue_problem(std::string reason) {
    const std::lock_guard lock(health_mutex_);
    event_queue_problem_ = std::move(reason);
}

std::string ServiceMetrics::health() const {
    const std::lock_guard lock(health_mutex_);
    // The consumer's reason hides a problem with the event queue until consuming starts.
    return not_consuming_.empty() ? event_queue_problem_ : not_consuming_;
}

ServiceMetrics& metrics() noexcept {
    // With no destructor run at exit, late updates still find a live object.
    static ServiceMetrics* instance = new ServiceMetrics;  // lives until the process ends
    return *instance;
}

}  // namespace quarn
