#include "methods/status.hpp"

#include "methods/handlers.hpp"

namespace quarn {

namespace {

nlohmann::json status_row(const JobSummary& job) {
    nlohmann::json pools = nlohmann::json::object();
    for (const auto& [pool, state] : job.pools) pools[pool] = pool_state_name(state);
    nlohmann::json row{
        {"download", {{"bytes_done", job.bytes_done}, {"bytes_total", job.bytes_total}}},
        {"job_epoch", job.job_epoch},
        {"pools", std::move(pools)},
        {"rpc_id", job.rpc_id},
        {"started_at", job.started_at},
        {"state", job_state_name(job.state)},
    };
    // Beside the state map, only once a stream counted bytes (progress on),
    // so a row without it is what it always was.
    if (!job.pool_bytes.empty()) row["pool_bytes"] = job.pool_bytes;
    return row;
}

}  // namespace

nlohmann::json status_data(const JobRegistry& registry) {
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : registry.snapshot()) jobs.push_back(status_row(job));
    return nlohmann::json{{"jobs", std::move(jobs)}};
}

HandlerResult handle_image_distribute_status(const RequestContext& context) {
    return nlohmann::json{{"code", 1}, {"data", status_data(*context.jobs->registry)}};
}

}  // namespace quarn
