/*
 * Builds responses and turns them into wire text. The two factories each fill one of result and
 * error, and encode_response relies on that: given both, it would write both.
 */
#include "methods/response.hpp"

#include "quarn_observability/json_text.hpp"

namespace quarn {

JsonRpcResponse JsonRpcResponse::success(const Uuid& id, nlohmann::json result) {
    return JsonRpcResponse{id, std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<Uuid> id, JsonRpcError error) {
    return JsonRpcResponse{id, std::nullopt, std::move(error)};
}

// The envelope is written by hand because an nlohmann object would sort its keys and put error
// before jsonrpc.
std::expected<std::string, std::string> encode_response(const JsonRpcResponse& response) {
    std::string out = R"({"jsonrpc":"2.0")";
    if (response.id) {
        out += R"(,"id":")";
        out += response.id->to_string();
        out += '"';
    }
    try {
        // strict: text that is not UTF-8 is refused rather than sent broken.
        if (response.result) {
            out += R"(,"result":)";
            out += response.result->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        }
    } catch (const nlohmann::json::exception& e) {
        // The partial text in out is dropped, so the caller gets either a whole response or the
        // writer's reason.
        return std::unexpected(std::string(e.what()));
    }
    if (response.error) {
        // {"code":...,"message":...}: already in ascending key order.
        out += R"(,"error":{"code":)";
        out += std::to_string(response.error->code);
        out += R"(,"message":)";
        obs::append_json_string(out, response.error->message);
        out += '}';
    }
    out += '}';
    return out;
}

}  // namespace quarn
