// User information in image URLs: what the log, the dispatcher and the spool
// directory may show of it.
#include <gtest/gtest.h>

#include "transfer/proxy.hpp"
#include "transfer/spool.hpp"
#include "transfer/url.hpp"

namespace quarn {
namespace {

struct UrlCase {
    const char* name;
    std::string url;
    std::string redacted;  // what every text shows
    std::string spool;     // the spool name part
};

class UrlSecrets : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlSecrets, RedactedAndLeftOutOfNames) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(redact_url(c.url), c.redacted);
    EXPECT_EQ(spool_name(c.url), c.spool);
}

// The secret is "s3cret" (with its odd characters) wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlSecrets,
    ::testing::Values(
        UrlCase{"plain", "http://u:s3cret@h/img.zfs", "http://u:***@h/img.zfs", "img"},
        UrlCase{"no_path", "http://u:s3cret@h", "http://u:***@h", "h"},
        UrlCase{"port_no_path", "https://u:s3cret@h:8443", "https://u:***@h:8443", "h_8443"},
        UrlCase{"query_no_path", "https://u:s3cret@h?x=1", "https://u:***@h?x=1", "h"},
        UrlCase{"colon", "http://u:s3:cret@h/i", "http://u:***@h/i", "i"},
        UrlCase{"encoded_at", "http://u:s3%40cret@h/i", "http://u:***@h/i", "i"},
        // The parser refuses these; the mask then reaches the last "@".
        UrlCase{"at", "http://u:s3@cret@h/i", "http://***@h/i", "i"},
        UrlCase{"at_no_path", "http://u:s3@cret@h", "http://***@h", "h"},
        UrlCase{"hash", "http://u:s3#cret@h/i", "http://***@h/i", "i"},
        UrlCase{"slash", "http://u:s3/cret@h/i", "http://***@h/i", "i"},
        UrlCase{"empty", "http://u:@h/i", "http://u:***@h/i", "i"},
        UrlCase{"user_only", "http://u@h/i", "http://u@h/i", "i"},
        UrlCase{"ipv6", "http://u:s3cret@[::1]:8080/i", "http://u:***@[::1]:8080/i", "i"},
        UrlCase{"upper_scheme", "HTTP://u:s3cret@h/i", "HTTP://u:***@h/i", "i"},
        UrlCase{"no_credentials", "http://h/a@b", "http://h/a@b", "a_b"},
        UrlCase{"not_a_url", "plain text", "plain text", "plain_text"},
        UrlCase{"inside_text", "see http://u:s3cret@h/i now", "see http://***@h/i now", "i_now"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// libcurl reads a proxy without a scheme as http://: its password is masked
// the same, and the setting comes back as written.
TEST(UrlSecrets, ProxiesWithAndWithoutASchemeAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"u:s3cret@proxy:3128", "u:***@proxy:3128"},
        {"http://u:s3cret@proxy:3128", "http://u:***@proxy:3128"},
        {"socks5h://u:s3cret@proxy:1080", "socks5h://u:***@proxy:1080"},
        {"u:s3@cret@proxy:3128", "***@proxy:3128"},
        {"u@proxy:3128", "u@proxy:3128"},
        {"proxy:3128", "proxy:3128"},
        {"", ""},
    };
    for (const auto& [proxy, shown] : cases) EXPECT_EQ(redact_proxy(proxy), shown) << proxy;
}

// libcurl's error texts quote URLs, the proxy's among them, between quotes
// or beside other words: each URL is masked where it stands, and a setting
// without a scheme is found by its own text.
TEST(UrlSecrets, ErrorTextsKeepNoPasswordOfAnyUrlInThem) {
    const struct {
        const char* text;
        const char* proxy;
        const char* shown;
    } cases[] = {
        {"Unsupported proxy scheme for 'htp://u:s3cret@p:3128'", "htp://u:s3cret@p:3128",
         "Unsupported proxy scheme for 'htp://u:***@p:3128'"},
        {"Unsupported proxy syntax in 'u:s3cret@p:99999'", "u:s3cret@p:99999",
         "Unsupported proxy syntax in '***@p:99999'"},
        {"from http://a:s3cret@h/i to https://b:s3cret@k/j: moved", "",
         "from http://a:***@h/i to https://b:***@k/j: moved"},
        {"see <socks5h://u:s3cret@p:1080>", "", "see <socks5h://u:***@p:1080>"},
        {"http://h/x and http://u:s3cret@k/y", "", "http://h/x and http://u:***@k/y"},
        {"Failed to connect to 127.0.0.1 port 9", "u:s3cret@127.0.0.1:9",
         "Failed to connect to 127.0.0.1 port 9"},
        {"ends with ://", "", "ends with ://"},
        {"proxy http://u:s3cret@p:3128: Failed, or http://u:s3cret@h.", "",
         "proxy http://u:***@p:3128: Failed, or http://u:***@h."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_proxy_in(c.text, c.proxy), c.shown) << c.text;
}

TEST(ProxyCheck, RefusesWhatLibcurlCannotUseWithoutQuotingIt) {
    const struct {
        const char* setting;
        const char* why;  // empty: usable
    } cases[] = {
        {"http://u:s3cret@proxy:3128", ""},
        {"u:s3cret@proxy:3128", ""},
        {"proxy:3128", ""},
        {"socks5h://proxy:1080", ""},
        {"HTTPS://proxy", ""},
        {"htp://u:s3cret@proxy:3128",
         "a scheme that is not a proxy's (http, https, socks4, socks4a, socks5, socks5h)"},
        {"ftp://proxy:21",
         "a scheme that is not a proxy's (http, https, socks4, socks4a, socks5, socks5h)"},
        {"http://u:s3cret@proxy:99999", "a port that is not 1 to 65535"},
        {"u:s3cret@proxy:99999", "a port that is not 1 to 65535"},
        {"http://proxy:0", "a port that is not 1 to 65535"},
        {"http://u:s3cret@[::1", "not a proxy URL"},
    };
    for (const auto& c : cases) {
        const auto checked = check_proxy(c.setting);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.why) << c.setting;
    }
}

// NO_PROXY as libcurl reads it: names with their subdomains, addresses
// with their ranges, "*" for all.
TEST(ProxyCheck, TheBypassListDecidesWhetherTheProxyIsUsed) {
    const struct {
        const char* bypass;
        const char* url;
        bool proxied;
    } cases[] = {
        {"", "http://h/i", true},
        {"h", "http://h/i", false},
        {"h", "http://xh/i", true},
        {".example.org", "http://img.EXAMPLE.org/i", false},
        {"example.org", "http://example.org:8080/i", false},
        {"a, b ,c", "http://b/i", false},
        {"*", "http://anything/i", false},
        {"10.0.0.0/8", "http://10.1.2.3/i", false},
        {"10.0.0.0/8", "http://11.1.2.3/i", true},
        {"127.0.0.1", "http://127.0.0.1:9/i", false},
        {"::1", "http://[::1]:9/i", false},
        {"fd00::/8", "http://[fd12::1]/i", false},
        {"10.0.0.0/8", "http://[::1]/i", true},
    };
    for (const auto& c : cases) {
        const ProxySettings proxies{.http = "http://p:1", .https = "", .bypass = c.bypass};
        EXPECT_EQ(!proxies.used_for(c.url).empty(), c.proxied) << c.bypass << " " << c.url;
    }
}

TEST(UrlSecrets, StripLeavesTheRestAsSent) {
    EXPECT_EQ(strip_userinfo("https://u:s3cret@H:1/p?q#f"), "https://H:1/p?q#f");
    EXPECT_EQ(strip_userinfo("http://u@h/i"), "http://h/i");
    EXPECT_EQ(strip_userinfo("http://h/a@b"), "http://h/a@b");
    EXPECT_EQ(strip_userinfo("http://u:s3@cret@h/i"), "http://h/i");
}

TEST(HostKey, OneKeyPerHostAndPortWhateverTheSpelling) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://Images.Example/a.zfs", "images.example:80"},
        {"http://images.example:80/b.zfs", "images.example:80"},
        {"https://u:s3cret@images.example/c.zfs", "images.example:443"},
        {"https://images.example:8443/d.zfs", "images.example:8443"},
        {"http://[::1]:8080/e.zfs", "[::1]:8080"},
        {"not a url", "not a url"},
    };
    for (const auto& [url, key] : cases) EXPECT_EQ(host_key(url), key) << url;
}

}  // namespace
}  // namespace quarn
