/*
 * Decodes an abort request and asks the registry to abort the job with its rpc_id; an error from
 * either step becomes the answer instead of "aborting".
 */
#include "methods/handlers.hpp"

namespace quarn {

HandlerResult handle_image_distribute_abort(const json::Value* params,
                                            const RequestContext& context) {
    auto decoded = checked_params<AbortParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto aborted = context.registry->abort_job(decoded->rpc_id); !aborted) {
        return std::unexpected(std::move(aborted.error()));
    }
    return accepted_result("aborting");
}

}  // namespace quarn
