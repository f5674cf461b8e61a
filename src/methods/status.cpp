/*
 * Answers a status request by turning the registry's snapshot into JSON, one row per job with its
 * download progress and the state of each pool.
 */
#include "methods/handlers.hpp"

namespace quarn {

namespace {

nlohmann::json status_row(const JobSummary& job) {
    nlohmann::json pools = nlohmann::json::object();
    for (const auto& [pool, state] : job.pools) pools[pool] = pool_state_name(state);
    return nlohmann::json{
        {"download", {{"bytes_done", job.bytes_done}, {"bytes_total", job.bytes_total}}},
        {"job_epoch", job.job_epoch},
        {"pools", std::move(pools)},
        {"rpc_id", job.rpc_id},
        {"started_at", job.started_at},
        {"state", job_state_name(job.state)},
    };
}

}  // namespace

HandlerResult handle_image_distribute_status(const RequestContext& context) {
    // Made an array up front so that an empty snapshot yields [] and not null; status_row does the
    // same for pools with an object.
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : context.registry->snapshot()) jobs.push_back(status_row(job));
    return nlohmann::json{{"code", 1}, {"data", {{"jobs", std::move(jobs)}}}};
}

}  // namespace quarn
