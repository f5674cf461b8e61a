#pragma once
// What a download asks of its server, and how: the libcurl options of one
// request, apart from the transfer that fills blocks with its body.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/download.hpp"

namespace quarn {

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

/// One request's shape. The texts it names are set on the handle by
/// reference: they must live as long as the request.
struct RequestShape {
    const std::string& url;
    const DownloadOptions& options;
    /// Asked for from this byte on (0: the whole image), with If-Range when
    /// the validator is not empty.
    std::uint64_t resume_from = 0;
    const std::string& validator;
    /// libcurl's receive buffer; 0: its default.
    long receive_buffer = 0;
    /// Averaging less than this many bytes per second for the options'
    /// stall timeout fails the request.
    std::uint64_t min_rate = 0;
};

/// What libcurl keeps pointing at while the request runs.
struct RequestStrings {
    std::string range;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
};

/// Sets the request's options on `easy`: HTTP(S) only, redirects included;
/// the system's trust store and the options' bundle; the proxies; the range
/// asked for; a connection of its own over HTTP/1.1; keep-alive probes and
/// the stall limit.
void shape_request(CURL* easy, const RequestShape& shape, RequestStrings& strings);

}  // namespace quarn
