#pragma once
// libcurl's URL parser with its handles owned: the download's requests and
// the masks of what may be shown read URLs as libcurl does.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace quarn::curlu {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct PartDeleter {
    void operator()(char* part) const noexcept { curl_free(part); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

/// One part of a parsed URL, as written (not decoded); none when absent.
inline std::optional<std::string> part_of(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    const std::unique_ptr<char, PartDeleter> owned(raw);
    return std::string(raw);
}

}  // namespace quarn::curlu
