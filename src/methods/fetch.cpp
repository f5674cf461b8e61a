/*
 * Starts a fetch job: the params are checked, the job is created in the registry under the
 * request's own id, and it is then spawned with its targets and image. It also builds the success
 * reply that the other handlers here share.
 */
#include "counters/metrics.hpp"
#include "job/runner.hpp"
#include "methods/handlers.hpp"

namespace quarn {

namespace {

bool has_http_scheme(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

nlohmann::json accepted_result(const char* key) {
    return nlohmann::json{{"code", 1}, {"data", {{key, true}}}};
}

HandlerResult handle_image_fetch(const Uuid& id, const json::Value* params,
                                 const RequestContext& context) {
    auto decoded = checked_params<FetchParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (!has_http_scheme(decoded->image.url)) {
        return std::unexpected(RpcError::invalid_image_url("scheme must be http(s)"));
    }
    auto created =
        context.jobs->registry->create_job(id.to_string(), decoded->job_epoch, decoded->image.size);
    // A refused creation leaves here, before the counter and spawn_job, so only jobs the registry
    // took are counted and run.
    if (!created) return std::unexpected(RpcError::from(created.error()));
    metrics().jobs_started.add();
    spawn_job(JobContext{.services = context.jobs,
                         .job = std::move(created->job),
                         .targets = std::move(created->targets),
                         .image = std::move(decoded->image)});
    return accepted_result("accepted");
}

}  // namespace quarn
