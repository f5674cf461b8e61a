/*
 * Looks up the job that the params name by rpc_id and cancels it with the Abort reason. Bad params
 * or a failed lookup return an error before anything is cancelled.
 */
#include "methods/handlers.hpp"

namespace quarn {

HandlerResult handle_image_distribute_abort(const json::Value* params,
                                            const RequestContext& context) {
    auto decoded = checked_params<AbortParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // In every state, terminal ones included.
    const auto job = context.jobs->registry->find(decoded->rpc_id);
    if (!job) return std::unexpected(RpcError::from(job.error()));
    (*job)->cancel(CancelReason::Abort);
    return accepted_result("aborting");
}

}  // namespace quarn
