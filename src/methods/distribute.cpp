/*
 * Decodes a distribute request and adds its target to the registry under its rpc_id; an error from
 * either step becomes the answer instead of "accepted".
 */
#include "methods/handlers.hpp"

namespace quarn {

HandlerResult handle_image_distribute(const json::Value* params, const RequestContext& context) {
    auto decoded = checked_params<DistributeParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto added = context.registry->add_target(decoded->rpc_id, decoded->target); !added) {
        return std::unexpected(std::move(added.error()));
    }
    return accepted_result("accepted");
}

}  // namespace quarn
