#include "methods/mod.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "counters/metrics.hpp"
#include "methods/handlers.hpp"
#include "methods/record.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"
#include "transfer/url.hpp"

namespace quarn {

// Beside Uuid, where the decoder's call finds it.
static record::Decoded<Uuid> decode_field(const json::Value& v, Uuid*) {
    const auto* text = v.get_if<std::string>();
    if (text == nullptr) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a UUID string", record::described(v)));
    }
    auto id = parse_uuid(*text);
    if (!id) return std::unexpected(fmt::format("UUID parsing failed: {}", id.error()));
    return *id;
}

namespace record {

// The request's fields in declaration order, which is also the array form's:
// all four there, params may be left out of an object.
template <>
struct RecordLayout<JsonRpcRequest> {
    static constexpr std::string_view name = "JsonRpcRequest";
    static constexpr auto fields =
        std::make_tuple(Field<JsonRpcRequest, std::string>{"jsonrpc", &JsonRpcRequest::jsonrpc},
                        Field<JsonRpcRequest, Uuid>{"id", &JsonRpcRequest::id},
                        Field<JsonRpcRequest, std::string>{"method", &JsonRpcRequest::method},
                        Field<JsonRpcRequest, std::optional<json::Value>>{
                            "params", &JsonRpcRequest::params, true, true});
    static constexpr bool length_first = true;
};

}  // namespace record

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::methods";

// The params as logged: a password in any URL among them is masked.
void redact_urls(json::Value& value) {
    if (auto* text = std::get_if<std::string>(&value.data)) {
        *text = redact_url(*text);
    } else if (auto* array = std::get_if<json::Array>(&value.data)) {
        for (auto& element : *array) redact_urls(element);
    } else if (auto* object = std::get_if<json::Object>(&value.data)) {
        for (auto& member : *object) redact_urls(member.value);
    }
}

std::string params_for_log(const std::optional<json::Value>& params) {
    if (!params) return {};
    json::Value shown = *params;
    redact_urls(shown);
    return json::dump(shown);
}

std::optional<HandlerResult> route(const JsonRpcRequest& request, const RequestContext& context) {
    const json::Value* params = request.params ? &*request.params : nullptr;
    const std::string& method = request.method;
    if (method == "image-fetch") return handle_image_fetch(request.id, params, context);
    if (method == "image-distribute") return handle_image_distribute(params, context);
    if (method == "image-distribute-finish") {
        return handle_image_distribute_finish(params, context);
    }
    if (method == "image-distribute-abort") return handle_image_distribute_abort(params, context);
    if (method == "image-distribute-status") return handle_image_distribute_status(context);
    return std::nullopt;
}

}  // namespace

std::expected<JsonRpcRequest, json::ParseError> decode_request(std::string_view body) {
    auto document = json::parse_document(body);
    if (!document) return std::unexpected(std::move(document.error()));
    auto request = record::decode_record<JsonRpcRequest>(document->value);
    if (!request) {
        return std::unexpected(
            json::error_at(body, record::offset_of(document->layout, request.error().at),
                           std::move(request.error().reason)));
    }
    return std::move(*request);
}

JsonRpcResponse dispatch(const JsonRpcRequest& request, const RequestContext& context) {
    QP_INFO(kLogTarget, "request params: {}", params_for_log(request.params));
    auto outcome = route(request, context);
    if (!outcome) {
        QP_WARN(kLogTarget, "unknown method: {}", request.method);
        return JsonRpcResponse::failure(request.id,
                                        JsonRpcError{kMethodNotFoundCode, "Method not found"});
    }
    if (!*outcome) {
        return JsonRpcResponse::failure(
            request.id, JsonRpcError{outcome->error().code(), outcome->error().message()});
    }
    return JsonRpcResponse::success(request.id, std::move(**outcome));
}

asio::awaitable<void> handle_request(std::string body, RequestContext context) {
    const auto began = std::chrono::steady_clock::now();
    std::optional<Uuid> id;
    RpcMethod method = RpcMethod::Other;
    JsonRpcResponse response;
    auto request = decode_request(body);
    if (!request) {
        QP_WARN(kLogTarget, "unparseable message in dispatch: {}", request.error().to_string());
        response =
            JsonRpcResponse::failure(std::nullopt, JsonRpcError{kParseErrorCode, "Parse error"});
    } else {
        id = request->id;
        method = rpc_method(request->method);
        const obs::SpanScope span(obs::make_span(
            "request", {{"method", request->method}, {"rpc_id", request->id.to_string()}}));
        response = dispatch(*request, context);
    }
    metrics().request(
        method, !response.error,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    // Named, not written in the co_await (quarn_sync/awaitable.hpp).
    auto json = encode_response(response);
    std::string correlation_id = id ? id->to_string() : std::string();
    co_await publish_response(std::move(json), std::move(correlation_id),
                              std::move(context.publisher));
}

void spawn_request(std::string body, RequestContext context) {
    auto strand = asio::make_strand(context.jobs->executor);
    asio::co_spawn(std::move(strand), handle_request(std::move(body), std::move(context)),
                   obs::report_fatal_on_exit());
}

}  // namespace quarn
