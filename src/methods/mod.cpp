#include "methods/mod.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "counters/metrics.hpp"
#include "methods/handlers.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::methods";
constexpr std::string_view kRecord = "struct JsonRpcRequest";
// The request's fields in declaration order, which is also the array form's.
enum Field : std::size_t { kJsonrpc, kId, kMethod, kParams };
constexpr std::array<std::string_view, 4> kFields{"jsonrpc", "id", "method", "params"};

// Turns the value of field `index` into its place in the request; the error
// is the reason alone, placed by the caller.
std::expected<void, std::string> take_field(std::size_t index, json::Value value,
                                            JsonRpcRequest& request) {
    if (index == kParams) {
        if (!value.is_null()) request.params = std::move(value);
        return {};
    }
    auto* text = value.get_if<std::string>();
    if (index == kId) {
        if (text == nullptr) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a UUID string", json::describe(value)));
        }
        auto id = parse_uuid(*text);
        if (!id) return std::unexpected(fmt::format("UUID parsing failed: {}", id.error()));
        request.id = *id;
        return {};
    }
    if (text == nullptr) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", json::describe(value)));
    }
    (index == kJsonrpc ? request.jsonrpc : request.method) = std::move(*text);
    return {};
}

std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i] == key) return i;
    }
    return std::nullopt;
}

std::expected<JsonRpcRequest, json::ParseError> from_object(std::string_view body,
                                                            const json::Layout& layout,
                                                            json::Object members) {
    JsonRpcRequest request;
    std::array<bool, 4> seen{};
    for (std::size_t m = 0; m < members.size(); ++m) {
        const auto index = field_index(members[m].key);
        if (!index) continue;
        if (seen[*index]) {
            return std::unexpected(json::error_at(
                body, layout.key_end(m), fmt::format("duplicate field `{}`", members[m].key)));
        }
        seen[*index] = true;
        if (auto taken = take_field(*index, std::move(members[m].value), request); !taken) {
            return std::unexpected(json::error_at(body, layout.value_end(m), taken.error()));
        }
    }
    for (const std::size_t i : {kJsonrpc, kId, kMethod}) {  // params may be absent
        if (!seen[i]) {
            return std::unexpected(json::error_at(body, layout.close(),
                                                  fmt::format("missing field `{}`", kFields[i])));
        }
    }
    return request;
}

std::expected<JsonRpcRequest, json::ParseError> from_array(std::string_view body,
                                                           const json::Layout& layout,
                                                           json::Array elements) {
    if (elements.size() != kFields.size()) {
        const std::string reason =
            elements.size() < kFields.size()
                ? fmt::format("invalid length {}, expected {} with 4 elements", elements.size(),
                              kRecord)
                : fmt::format("invalid length {}, expected fewer elements in array",
                              elements.size());
        return std::unexpected(json::error_at(body, layout.close(), reason));
    }
    JsonRpcRequest request;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (auto taken = take_field(i, std::move(elements[i]), request); !taken) {
            return std::unexpected(json::error_at(body, layout.value_end(i), taken.error()));
        }
    }
    return request;
}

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
    json::Value& value = document->value;
    const json::Layout& layout = document->layout;
    if (auto* object = std::get_if<json::Object>(&value.data)) {
        return from_object(body, layout, std::move(*object));
    }
    if (auto* array = std::get_if<json::Array>(&value.data)) {
        return from_array(body, layout, std::move(*array));
    }
    return std::unexpected(json::error_at(
        body, layout.close(),
        fmt::format("invalid type: {}, expected {}", json::describe(value), kRecord)));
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
