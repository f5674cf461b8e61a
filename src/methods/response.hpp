#pragma once
// The JSON-RPC 2.0 response the service sends for every request, and its
// exact encoding on the wire.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "methods/uuid.hpp"

namespace quarn {

/// The value of a response's `error`; the service never sets `data`.
struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

inline constexpr std::int32_t kParseErrorCode = -32700;
inline constexpr std::int32_t kMethodNotFoundCode = -32601;

/// Every response the service builds has exactly one of result and error.
/// nlohmann's object keeps its keys in ascending byte order, which is the
/// order results are written in.
struct JsonRpcResponse {
    std::optional<Uuid> id;
    std::optional<nlohmann::json> result;
    std::optional<JsonRpcError> error;

    static JsonRpcResponse success(const Uuid& id, nlohmann::json result);
    static JsonRpcResponse failure(std::optional<Uuid> id, JsonRpcError error);
};

/// Compact JSON with the keys `jsonrpc`, `id`, `result`, `error` in that
/// order and absent ones left out; the error is the writer's text.
std::expected<std::string, std::string> encode_response(const JsonRpcResponse& response);

}  // namespace quarn
