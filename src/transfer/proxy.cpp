/*
 * Picks the proxy for a URL, checks a proxy setting and masks it in texts. The choice goes by the
 * URL's scheme first; only when both a proxy and a bypass list are set is the host parsed out and
 * held against the list, as an address or as a name. Nothing here changes the settings, and the
 * texts returned by reference live in them or in a static empty string.
 */
#include "transfer/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "transfer/curl_url.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace {

using curlu::part_of;
using curlu::Url;

constexpr std::array kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// ASCII letters only, whatever the locale; other bytes must be equal as they are.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// None when the URL does not parse. An IPv6 host comes out of libcurl in brackets, which
// `inet_pton` would reject, so they are taken off.
std::optional<std::string> host_of(std::string_view url) {
    const Url handle(curl_url());
    const std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto host = part_of(handle.get(), CURLUPART_HOST);
    if (host && host->size() > 2 && host->front() == '[' && host->back() == ']') {
        host = host->substr(1, host->size() - 2);
    }
    return host;
}

// An address as bytes (4 or 16), when `text` is one.
std::optional<std::array<unsigned char, 16>> address_of(const std::string& text, int& family) {
    // An IPv4 address fills the first 4 bytes only; `family` tells the caller how many count, and
    // is left alone when nothing parses.
    std::array<unsigned char, 16> out{};
    for (const int f : {AF_INET, AF_INET6}) {
        if (inet_pton(f, text.c_str(), out.data()) == 1) {
            family = f;
            return out;
        }
    }
    return std::nullopt;
}

// An address entry, with or without "/bits", against the host's address.
bool in_range(std::string_view entry, const std::array<unsigned char, 16>& host, int family) {
    const auto slash = entry.find('/');
    int entry_family = 0;
    const auto network = address_of(std::string(entry.substr(0, slash)), entry_family);
    // An IPv4 entry never covers an IPv6 host, nor the reverse.
    if (!network || entry_family != family) return false;
    const unsigned width = family == AF_INET ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
        const auto digits = entry.substr(slash + 1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), bits).ec != std::errc() ||
            bits > width) {
            return false;
        }
    }
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned mask = 0x80u >> (i % 8);
        if ((host[i / 8] & mask) != ((*network)[i / 8] & mask)) return false;
    }
    return true;
}

bool name_matches(std::string_view entry, std::string_view host) {
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (iequals(entry, host)) return true;
    // The dot keeps the match on a label's edge: "example.org" covers "img.example.org" (index 15
    // - 11 - 1 = 3 is the dot) but not "badexample.org".
    return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
           iequals(host.substr(host.size() - entry.size()), entry);
}

bool bypassed(std::string_view list, const std::string& host) {
    int family = 0;
    const auto address = address_of(host, family);
    std::size_t at = 0;
    while (at < list.size()) {
        // The last entry has no separator after it, so `npos` is cut to the list's size;
        // separators in a row give empty entries, skipped below.
        const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
        const std::string_view entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A numeric host is held against address entries only, a named one against names only: no
        // name is resolved here.
        if (address ? in_range(entry, *address, family) : name_matches(entry, host)) return true;
    }
    return false;
}

}  // namespace

const std::string& ProxySettings::for_url(std::string_view url) const noexcept {
    return starts_with_ci(url, "https://") ? https : http;
}

const std::string& ProxySettings::used_for(std::string_view url) const {
    static const std::string none;
    const std::string& proxy = for_url(url);
    if (proxy.empty() || bypass.empty()) return proxy;
    const auto host = host_of(url);
    // A URL whose host cannot be read keeps its proxy.
    return host && bypassed(bypass, *host) ? none : proxy;
}

std::expected<void, std::string> check_proxy(std::string_view setting) {
    const Url handle(curl_url());
    if (!handle) return std::unexpected("no memory to parse it");
    const bool has_scheme = setting.find("://") != std::string_view::npos;
    if (has_scheme) {
        const std::string_view scheme = setting.substr(0, setting.find("://"));
        if (std::ranges::none_of(kProxySchemes,
                                 [&](const char* s) { return iequals(s, scheme); })) {
            return std::unexpected(
                "a scheme that is not a proxy's (http, https, socks4, socks4a, socks5, socks5h)");
        }
    }
    const std::string text(setting);
    // The first flag lets through schemes this libcurl has no support for as a URL's own, since
    // the list above has already judged them; the second accepts a bare "host:port".
    const CURLUcode parsed =
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | (has_scheme ? 0u : CURLU_DEFAULT_SCHEME));
    if (parsed == CURLUE_BAD_PORT_NUMBER) return std::unexpected("a port that is not 1 to 65535");
    if (parsed != CURLUE_OK) return std::unexpected("not a proxy URL");
    if (part_of(handle.get(), CURLUPART_PORT) == "0") {
        return std::unexpected("a port that is not 1 to 65535");
    }
    return {};
}

std::string mask_proxy_in(std::string_view text, std::string_view proxy) {
    std::string out;
    if (proxy.empty()) {
        // An empty needle would be found at every position without moving `at`, and the loop below
        // would not end.
        out = text;
    } else {
        const std::string masked = redact_proxy(proxy);
        for (std::size_t at = 0;;) {
            const std::size_t found = text.find(proxy, at);
            // At the last round `found` is `npos`, and `substr` cuts the oversized count to the
            // rest of the text.
            out += text.substr(at, found - at);
            if (found == std::string_view::npos) break;
            out += masked;
            at = found + proxy.size();
        }
    }
    // Comes second: had it altered the proxy's URL first, the search for the setting as written
    // could miss it.
    return redact_text(out);
}

}  // namespace quarn
