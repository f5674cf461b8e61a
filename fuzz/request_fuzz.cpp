// The request path without a broker: body bytes through decoding, routing
// and the handlers to the exact response bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "methods/mod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarn::BlockingPool blocking(1);
    // Jobs an accepted fetch starts are never run: the context is dropped with
    // its io_context, which destroys them unstarted.
    boost::asio::io_context io;
    const quarn::Spool spool{"/nonexistent/spool", 0};
    const quarn::RequestContext context{
        std::make_shared<const quarn::JobServices>(quarn::JobServices{
            .registry = std::make_shared<quarn::JobRegistry>(),
            .publish = quarn::make_publish_queue().first,
            .spool = spool,
            .executor = io.get_executor(),
            .blocking = quarn::BlockingExecutor(blocking),
            .stream_options = {},
            .images = quarn::SharedImages::create({.spool = spool,
                                                   .executor = io.get_executor(),
                                                   .blocking = quarn::BlockingExecutor(blocking),
                                                   .download = {},
                                                   .by_digest = false}),
            .progress_interval = {},
        }),
        quarn::PublisherOptions{}};
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto request = quarn::decode_request(body);
    const auto response = request ? quarn::dispatch(*request, context)
                                  : quarn::JsonRpcResponse::failure(
                                        std::nullopt, {quarn::kParseErrorCode, "Parse error"});
    const auto bytes = quarn::encode_response(response);
    // Exactly one of result and error, and never a null id.
    if (response.result.has_value() == response.error.has_value()) std::abort();
    if (bytes && bytes->find(R"("id":null)") != std::string::npos) std::abort();
    return 0;
}
