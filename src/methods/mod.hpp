#pragma once
// The JSON-RPC envelope: every message from the dispatch queue becomes
// exactly one response, an undecodable one included.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/receipt.hpp"
#include "methods/context.hpp"
#include "methods/json.hpp"
#include "methods/response.hpp"
#include "methods/uuid.hpp"

namespace quarn {

struct JsonRpcRequest {
    std::string jsonrpc;  // read, never checked
    Uuid id;
    std::string method;
    std::optional<json::Value> params;  // absent and null alike
};

/// One JSON value, object or four-element array, with only whitespace
/// around it. The error's text ends with the line and column of the fault.
std::expected<JsonRpcRequest, json::ParseError> decode_request(std::string_view body);

/// Routes by exact method name and wraps the handler's outcome; logs the
/// params line and the unknown-method line.
JsonRpcResponse dispatch(const JsonRpcRequest& request, const RequestContext& context);

/// Decodes, dispatches inside the "request" span and publishes the response
/// (waiting for the publisher's retries). With `context.answers`, a known
/// id gets its first response instead, and the delivery is settled once
/// the response is out (handed back when it could not go). Never fails.
/// Must run on a strand.
asio::awaitable<void> handle_request(Request request, RequestContext context);

/// Starts `handle_request` on a strand of its own; nobody awaits it.
void spawn_request(Request request, RequestContext context);

}  // namespace quarn
