#include "job/events.hpp"

#include <fmt/format.h>

#include "quarn_observability/json_text.hpp"

namespace quarn {

JobEvent JobEvent::ready(std::string rpc_id, std::uint64_t job_epoch) {
    JobEvent e;
    e.rpc_id = std::move(rpc_id);
    e.job_epoch = job_epoch;
    e.state = job_state_name(JobState::Ready);
    return e;
}

JobEvent JobEvent::pool_result(std::string rpc_id, std::uint64_t job_epoch, std::string pool,
                               PoolState state, std::optional<std::string> error) {
    JobEvent e;
    e.rpc_id = std::move(rpc_id);
    e.job_epoch = job_epoch;
    e.pool = std::move(pool);
    e.state = pool_state_name(state);
    e.error = std::move(error);
    return e;
}

JobEvent JobEvent::terminal(std::string rpc_id, std::uint64_t job_epoch, JobState state,
                            std::optional<FailureKind> reason, std::optional<std::string> error,
                            Pools pools) {
    JobEvent e;
    e.rpc_id = std::move(rpc_id);
    e.job_epoch = job_epoch;
    e.state = job_state_name(state);
    e.reason = reason;
    e.error = std::move(error);
    e.pools = std::move(pools);
    return e;
}

JobEvent JobEvent::progress(std::string rpc_id, std::uint64_t job_epoch,
                            std::optional<std::string> pool, std::uint64_t bytes_done,
                            std::uint64_t bytes_total) {
    JobEvent e;
    e.rpc_id = std::move(rpc_id);
    e.job_epoch = job_epoch;
    e.pool = std::move(pool);
    e.state = "progress";
    e.bytes_done = bytes_done;
    e.bytes_total = bytes_total;
    return e;
}

std::string JobEvent::to_json() const {
    using obs::append_json_string;
    std::string out = "{\"rpc_id\":";
    append_json_string(out, rpc_id);
    fmt::format_to(std::back_inserter(out), ",\"job_epoch\":{}", job_epoch);
    if (pool) {
        out += ",\"pool\":";
        append_json_string(out, *pool);
    }
    out += ",\"state\":";
    append_json_string(out, state);
    if (reason) {
        out += ",\"reason\":";
        append_json_string(out, failure_kind_name(*reason));
    }
    if (error) {
        out += ",\"error\":";
        append_json_string(out, *error);
    }
    if (pools) {
        out += ",\"pools\":{";
        bool first = true;
        for (const auto& [name, pool_state] : *pools) {  // std::map: ascending byte order
            if (!first) out += ',';
            first = false;
            append_json_string(out, name);
            out += ':';
            append_json_string(out, pool_state_name(pool_state));
        }
        out += '}';
    }
    if (bytes_done) fmt::format_to(std::back_inserter(out), ",\"bytes_done\":{}", *bytes_done);
    if (bytes_total) fmt::format_to(std::back_inserter(out), ",\"bytes_total\":{}", *bytes_total);
    out += '}';
    return out;
}

}  // namespace quarn
