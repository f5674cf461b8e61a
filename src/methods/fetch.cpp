#include "job/runner.hpp"
#include "methods/handlers.hpp"
#include "ops/metrics.hpp"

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
    const std::string rpc_id = id.to_string();
    auto created = context.registry->create_job(rpc_id, decoded->job_epoch, decoded->image.size);
    if (!created) return std::unexpected(std::move(created.error()));
    metrics().jobs_started.add();
    spawn_job(context.executor, JobContext{
                                    .registry = context.registry,
                                    .publish = context.publish,
                                    .spool = context.spool,
                                    .rpc_id = rpc_id,
                                    .job_epoch = decoded->job_epoch,
                                    .image = std::move(decoded->image),
                                    .cancel = std::move(created->cancel),
                                    .targets = std::move(created->targets),
                                    .blocking = context.blocking,
                                    .stream_options = context.stream_options,
                                    .download_options = context.download_options,
                                    .shares = context.shares,
                                    .progress_interval = context.progress_interval,
                                    .executor = context.executor,
                                });
    return accepted_result("accepted");
}

}  // namespace quarn
