#pragma once
// The proxies image downloads go through, read once at start-up.

#include <algorithm>
#include <string>
#include <string_view>

namespace quarn {

struct ProxySettings {
    std::string http;    // for http:// images; empty: straight to the server
    std::string https;   // for https:// images, through a CONNECT tunnel
    std::string bypass;  // hosts reached directly, in NO_PROXY's form

    bool empty() const noexcept { return http.empty() && https.empty(); }

    /// The proxy for `url` by its scheme (a redirect keeps the first one).
    const std::string& for_url(std::string_view url) const noexcept {
        constexpr std::string_view kHttps = "https://";
        const bool secure =
            url.size() >= kHttps.size() &&
            std::equal(kHttps.begin(), kHttps.end(), url.begin(),
                       [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
        return secure ? https : http;
    }
};

}  // namespace quarn
