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
#include "quarn_sync/awaitable.hpp"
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
        // Keys are left as they are; only values are masked.
        for (auto& member : *object) redact_urls(member.value);
    }
}

std::string params_for_log(const std::optional<json::Value>& params) {
    if (!params) return {};
    // Masking works on a copy, as the handler still needs the URL with its password.
    json::Value shown = *params;
    redact_urls(shown);
    return json::dump(shown);
}

// An empty optional means that no method has this name; a handler's own failure comes back inside
// the `HandlerResult`. `dispatch` answers the two with different errors.
std::optional<HandlerResult> route(const JsonRpcRequest& request, const RequestContext& context) {
    const json::Value* params = request.params ? &*request.params : nullptr;
    const std::string& method = request.method;
    // Only a fetch is given the request's id, since that id becomes the `rpc_id` of the job it
    // creates.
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
    // Logged before routing, so the params of unknown methods and of refused requests show up too.
    QP_INFO(kLogTarget, "request params: {}", params_for_log(request.params));
    auto outcome = route(request, context);
    if (!outcome) {
        QP_WARN(kLogTarget, "unknown method: {}", request.method);
        return JsonRpcResponse::failure(request.id,
                                        JsonRpcError{kMethodNotFoundCode, "Method not found"});
    }
    // The outer optional is known to be set here; this tests the handler's result inside it.
    if (!*outcome) {
        return JsonRpcResponse::failure(
            request.id, JsonRpcError{outcome->error().code(), outcome->error().message()});
    }
    return JsonRpcResponse::success(request.id, std::move(**outcome));
}

namespace {

using Began = std::chrono::steady_clock::time_point;

double seconds_since(Began began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The response to a decoded request, counted in the request metrics.
JsonRpcResponse respond(const JsonRpcRequest& request, const RequestContext& context, Began began) {
    const obs::SpanScope span(obs::make_span(
        "request", {{"method", request.method}, {"rpc_id", request.id.to_string()}}));
    JsonRpcResponse response = dispatch(request, context);
    metrics().request(rpc_method(request.method), !response.error, seconds_since(began));
    return response;
}

JsonRpcResponse parse_failure(const json::ParseError& error, Began began) {
    QP_WARN(kLogTarget, "unparseable message in dispatch: {}", error.to_string());
    metrics().request(RpcMethod::Other, false, seconds_since(began));
    return JsonRpcResponse::failure(std::nullopt, JsonRpcError{kParseErrorCode, "Parse error"});
}

// The response's text for a request that `answers` may know: the first
// delivery of an id is handled and its answer kept; a later one gets that
// answer (waiting while the first is handled); none when it was not written.
asio::awaitable<std::expected<std::string, std::string>> answer_once(const JsonRpcRequest& request,
                                                                     const RequestContext& context,
                                                                     Began began) {
    auto claim = context.answers->claim(request.id, Answers::Clock::now());
    if (claim.kind == Answers::Claim::Kind::Answered) {
        metrics().requests_answered_again.add();
        co_return std::move(claim.response);
    }
    if (claim.kind == Answers::Claim::Kind::Pending) {
        auto [ec, response] = co_await claim.wait->async_receive(sync::use_tuple);
        if (ec) co_return std::unexpected(std::string("the first delivery's response was lost"));
        metrics().requests_answered_again.add();
        co_return std::move(response);
    }
    auto json = encode_response(respond(request, context, began));
    if (json) {
        context.answers->answer(request.id, *json, Answers::Clock::now());
    } else {
        context.answers->withdraw(request.id);
    }
    co_return json;
}

}  // namespace

asio::awaitable<void> handle_request(Request request, RequestContext context) {
    const Began began = std::chrono::steady_clock::now();
    auto decoded = decode_request(request.body);
    std::string correlation_id = decoded ? decoded->id.to_string() : std::string();
    std::expected<std::string, std::string> json;
    if (!decoded) {
        json = encode_response(parse_failure(decoded.error(), began));
    } else if (context.answers) {
        json = co_await answer_once(*decoded, context, began);
    } else {
        json = encode_response(respond(*decoded, context, began));
    }
    const bool written = json.has_value();
    const bool published = co_await publish_response(std::move(json), std::move(correlation_id),
                                                     std::move(context.publisher));
    // Not published: back to the queue, to be answered (from what is kept)
    // when it comes again. A response that could not be written is settled:
    // it would not be written the next time either.
    if (published || !written) {
        request.receipt.settle();
    } else {
        request.receipt.give_back();
    }
}

void spawn_request(Request request, RequestContext context) {
    auto strand = asio::make_strand(context.jobs->executor);
    asio::co_spawn(std::move(strand), handle_request(std::move(request), std::move(context)),
                   obs::report_fatal_on_exit());
}

}  // namespace quarn
