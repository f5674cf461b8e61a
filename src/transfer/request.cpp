#include "transfer/request.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <limits>

namespace quarn {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 30;
// libcurl takes a long; a larger limit is no limit in practice.
constexpr std::int64_t kLongestStallSeconds = std::numeric_limits<std::int32_t>::max();

// libcurl checks TLS peers against the system store as OpenSSL sees it, so
// SSL_CERT_FILE / SSL_CERT_DIR work as for any OpenSSL program; a private
// CA's bundle (read at start-up, never again) is trusted beside it.
CURLcode use_trust_stores(CURL*, void* ssl_ctx, void* bundle) {
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_default_verify_paths(context);
    static_cast<const CaBundle*>(bundle)->add_to(context);
    return CURLE_OK;
}

void ask_for_the_rest(CURL* e, const RequestShape& shape, RequestStrings& strings) {
    strings.range = fmt::format("{}-", shape.resume_from);
    curl_easy_setopt(e, CURLOPT_RANGE, strings.range.c_str());
    // Without a validator the answer may be of another version: a 206
    // is then checked by the digest alone, which a changed image fails.
    if (!shape.validator.empty()) {
        strings.headers.reset(curl_slist_append(nullptr, ("If-Range: " + shape.validator).c_str()));
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, strings.headers.get());
    }
}

void limit_stalls(CURL* e, const RequestShape& shape) {
    // A server that goes silent, or a path that drops without a reset, must
    // not hold the job for ever.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    if (const auto stall = shape.options.stall_timeout.count(); stall > 0) {
        // A trickle is a stall too: a byte a second would hold a job for ever.
        const std::uint64_t rate =
            std::clamp<std::uint64_t>(shape.min_rate, 1, std::numeric_limits<long>::max());
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(rate));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::min<std::int64_t>(stall, kLongestStallSeconds)));
    }
}

}  // namespace

void shape_request(CURL* e, const RequestShape& shape, RequestStrings& strings) {
    curl_easy_setopt(e, CURLOPT_URL, shape.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Only HTTP(S), redirects included: no file://, no other protocol.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_trust_stores);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &shape.options.ca_bundle);
    // Set even when empty, so that libcurl reads no variables of its own:
    // the service read them once, in either case.
    curl_easy_setopt(e, CURLOPT_PROXY, shape.options.proxies.for_url(shape.url).c_str());
    if (!shape.options.proxies.bypass.empty()) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, shape.options.proxies.bypass.c_str());
    }
    if (shape.resume_from > 0) ask_for_the_rest(e, shape, strings);
    // A client of its own for each download: no connection is taken over
    // from another job, and none stays open after this one.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // With a connection of its own, HTTP/2 brings nothing, and libcurl 7.88
    // stalls and leaks around paused HTTP/2 transfers (the disk pauses ours).
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
#if LIBCURL_VERSION_NUM >= 0x075700
    // Removing a transfer whose name look-up still runs must not wait for
    // the look-up: the thread serves every other download meanwhile.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
    if (shape.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, shape.receive_buffer);
    limit_stalls(e, shape);
}

}  // namespace quarn
