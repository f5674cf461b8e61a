#pragma once
// The proxies image downloads go through, read once at start-up.

#include <expected>
#include <string>
#include <string_view>

namespace quarn {

struct ProxySettings {
    std::string http;    // for http:// images; empty: straight to the server
    std::string https;   // for https:// images, through a CONNECT tunnel
    std::string bypass;  // hosts reached directly, in NO_PROXY's form

    bool empty() const noexcept { return http.empty() && https.empty(); }

    /// The proxy for `url` by its scheme (a redirect keeps the first one).
    const std::string& for_url(std::string_view url) const noexcept;

    /// The proxy a request for `url` goes through: the scheme's, unless
    /// `bypass` lists the host as libcurl reads the list (names and their
    /// subdomains, addresses and their CIDR ranges, "*"); empty for none.
    const std::string& used_for(std::string_view url) const;
};

/// Why libcurl could not use `setting` as a proxy (a scheme it does not
/// speak, a port out of range, no host), without quoting the setting, so a
/// password in it stays out of the text; nothing when it could.
std::expected<void, std::string> check_proxy(std::string_view setting);

/// `text` with `proxy` (the setting as written, with or without a scheme)
/// masked wherever it appears, and then every URL's password: what is left
/// of a libcurl error text may leave the process.
std::string mask_proxy_in(std::string_view text, std::string_view proxy);

}  // namespace quarn
