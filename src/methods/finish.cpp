/*
 * Asks the registry to finish the targets of the job named by `rpc_id`, then replies "finishing"
 * or passes the registry's error on.
 */
#include "methods/handlers.hpp"

namespace quarn {

HandlerResult handle_image_distribute_finish(const json::Value* params,
                                             const RequestContext& context) {
    auto decoded = checked_params<FinishParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto finished = context.registry->finish_targets(decoded->rpc_id); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    return accepted_result("finishing");
}

}  // namespace quarn
