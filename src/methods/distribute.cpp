/*
 * Adds the decoded target to the job found by rpc_id. Bad params, a failed lookup or a refused
 * target each return an error, so "accepted" means add_target succeeded.
 */
#include "methods/handlers.hpp"

namespace quarn {

HandlerResult handle_image_distribute(const json::Value* params, const RequestContext& context) {
    auto decoded = checked_params<DistributeParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const auto job = context.jobs->registry->find(decoded->rpc_id);
    if (!job) return std::unexpected(RpcError::from(job.error()));
    if (auto added = (*job)->add_target(decoded->target); !added) {
        return std::unexpected(RpcError::from(added.error()));
    }
    return accepted_result("accepted");
}

}  // namespace quarn
