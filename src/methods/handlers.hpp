#pragma once
// The five methods. Each decodes and validates its params before touching
// the registry, performs one registry operation and logs nothing itself.

#include "methods/context.hpp"
#include "methods/json.hpp"
#include "methods/params.hpp"
#include "methods/uuid.hpp"

namespace quarn {

/// `params` is null when the request has none.
HandlerResult handle_image_fetch(const Uuid& id, const json::Value* params,
                                 const RequestContext& context);
HandlerResult handle_image_distribute(const json::Value* params, const RequestContext& context);
HandlerResult handle_image_distribute_finish(const json::Value* params,
                                             const RequestContext& context);
HandlerResult handle_image_distribute_abort(const json::Value* params,
                                            const RequestContext& context);
HandlerResult handle_image_distribute_status(const RequestContext& context);

/// The decoded record once it has passed validation; the first failure as
/// InvalidParams with its text.
template <class Record>
std::expected<Record, RpcError> checked_params(const json::Value* params) {
    auto decoded = decode_params<Record>(params);
    if (!decoded) return std::unexpected(RpcError::invalid_params(std::move(decoded.error())));
    if (auto valid = validate_params(*decoded); !valid) {
        return std::unexpected(RpcError::invalid_params(std::move(valid.error())));
    }
    return std::move(*decoded);
}

/// {"code":1,"data":{key:true}}
nlohmann::json accepted_result(const char* key);

}  // namespace quarn
