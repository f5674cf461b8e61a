/*
 * Calls finish_targets on the job that the params name by rpc_id. A refusal by the job is passed
 * on as an RpcError, so "finishing" is returned only after finish_targets succeeded.
 */
#include "methods/handlers.hpp"

namespace quarn {

HandlerResult handle_image_distribute_finish(const json::Value* params,
                                             const RequestContext& context) {
    auto decoded = checked_params<FinishParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const auto job = context.jobs->registry->find(decoded->rpc_id);
    if (!job) return std::unexpected(RpcError::from(job.error()));
    if (auto finished = (*job)->finish_targets(); !finished) {
        return std::unexpected(RpcError::from(finished.error()));
    }
    return accepted_result("finishing");
}

}  // namespace quarn
