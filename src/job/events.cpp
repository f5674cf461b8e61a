/*
 * Builds the events a job sends and writes each one as a single JSON object. The factories put the
 * two shared fields and one kind into a JobEvent. `to_json` then writes those fields first and
 * lets `Members` append the rest of the kind's keys to the same string before it closes the
 * object. Optional fields are left out when empty, not written as null.
 */
#include "job/events.hpp"

#include <fmt/format.h>

#include <iterator>

#include "quarn_observability/json_text.hpp"

namespace quarn {

namespace {

using obs::append_json_string;

// The comma comes first, so something must already stand in the object. The key goes in unescaped
// and has to be a plain literal; only the value is escaped.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    fmt::format_to(std::back_inserter(out), ",\"{}\":", key);
    append_json_string(out, value);
}

void append_pool(std::string& out, const std::optional<std::string>& pool) {
    if (pool) append_member(out, "pool", *pool);
}

void append_error(std::string& out, const std::optional<std::string>& error) {
    if (error) append_member(out, "error", *error);
}

// Each kind's members after rpc_id and job_epoch, in the fixed key order.
struct Members {
    // The string `to_json` is building: each overload appends to it in place.
    std::string& out;

    void operator()(const ReadyEvent&) const {
        append_member(out, "state", job_state_name(JobState::Ready));
    }
    void operator()(const PoolResultEvent& e) const {
        append_member(out, "pool", e.pool);
        append_member(out, "state", pool_state_name(e.state));
        // Written only when true, so a missing key means not confirmed.
        if (e.confirmed) out += ",\"confirmed\":true";
        append_error(out, e.error);
    }
    void operator()(const TerminalEvent& e) const {
        append_member(out, "state", job_state_name(e.state));
        if (e.reason) append_member(out, "reason", failure_kind_name(*e.reason));
        append_error(out, e.error);
        // Present even with no pools, as an empty object. The comma is handled here because the
        // first entry has nothing before it.
        out += ",\"pools\":{";
        bool first = true;
        for (const auto& [name, pool_state] : e.pools) {  // std::map: ascending byte order
            if (!first) out += ',';
            first = false;
            append_json_string(out, name);
            out += ':';
            append_json_string(out, pool_state_name(pool_state));
        }
        out += '}';
    }
    void operator()(const ProgressEvent& e) const {
        append_pool(out, e.pool);
        // A fixed word, not a job or pool state name. Without a pool key the event is about the
        // job's download.
        append_member(out, "state", "progress");
        fmt::format_to(std::back_inserter(out), ",\"bytes_done\":{},\"bytes_total\":{}",
                       e.bytes_done, e.bytes_total);
    }
};

}  // namespace

// The braces fill rpc_id, job_epoch and kind by position, here and in the other factories, so the
// declaration order matters.
JobEvent JobEvent::ready(std::string rpc_id, std::uint64_t job_epoch) {
    return {std::move(rpc_id), job_epoch, ReadyEvent{}};
}

JobEvent JobEvent::pool_result(std::string rpc_id, std::uint64_t job_epoch, std::string pool,
                               PoolState state, std::optional<std::string> error, bool confirmed) {
    return {std::move(rpc_id), job_epoch,
            PoolResultEvent{std::move(pool), state, std::move(error), confirmed}};
}

JobEvent JobEvent::terminal(std::string rpc_id, std::uint64_t job_epoch, JobState state,
                            std::optional<FailureKind> reason, std::optional<std::string> error,
                            Pools pools) {
    return {std::move(rpc_id), job_epoch,
            TerminalEvent{state, reason, std::move(error), std::move(pools)}};
}

JobEvent JobEvent::progress(std::string rpc_id, std::uint64_t job_epoch,
                            std::optional<std::string> pool, std::uint64_t bytes_done,
                            std::uint64_t bytes_total) {
    return {std::move(rpc_id), job_epoch, ProgressEvent{std::move(pool), bytes_done, bytes_total}};
}

// Progress of 10 out of 50 bytes for pool a gives
// {"rpc_id":"r1","job_epoch":3,"pool":"a","state":"progress","bytes_done":10,"bytes_total":50}.
std::string JobEvent::to_json() const {
    std::string out = "{\"rpc_id\":";
    append_json_string(out, rpc_id);
    fmt::format_to(std::back_inserter(out), ",\"job_epoch\":{}", job_epoch);
    // A kind added to the variant without an overload in `Members` does not compile, unless it
    // converts to one of the others.
    std::visit(Members{out}, kind);
    out += '}';
    return out;
}

}  // namespace quarn
