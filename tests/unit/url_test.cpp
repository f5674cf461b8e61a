// User information in image URLs: what the log, the dispatcher and the spool
// directory may show of it.
#include <gtest/gtest.h>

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
