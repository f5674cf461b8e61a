/*
 * Feeds Config::from_env with environments held in maps and checks either the settings it returns
 * or the exact text of the error it stops at. Most tests start from the four variables of base(),
 * alter them through with(), and hand the map over through lookup(), so a case is a small
 * difference from an environment that works. Value-parameterized tables cover the errors, the port
 * and the optional numbers; the single tests after them cover switches, texts, certificate files,
 * proxies, the broker list and the delivery mode. The last test works on the process-wide holder
 * instead, whose state outlasts the test.
 */
#include <gtest/gtest.h>

#include <map>

#include "main/config.hpp"
#include "ports.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda keeps its own copy of the map, so it stays valid when built from a temporary such as
// with(...). A variable set to "" comes back as an empty string, and only an absent one as
// nullopt; several tests depend on that difference.
obs::EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        // The map compares plain std::string keys and cannot be searched by string_view, hence the
        // temporary string.
        if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
        return std::nullopt;
    };
}

// The four variables from_env cannot do without: the error table removes each in turn and expects
// a failure. Nothing optional is set here, so a test that uses base() alone sees the defaults.
Env base() {
    return {
        {"AMQP_HOST", "broker"}, {"AMQP_PORT", "5672"}, {"AMQP_USER", "u"}, {"AMQP_PASSWORD", "p"}};
}

// Takes the map by value and returns the changed copy, so the caller's map is untouched and calls
// can be nested to change several variables. nullopt removes the key, while "" leaves it set to an
// empty text.
Env with(Env env, const std::string& key, std::optional<std::string> value) {
    if (value) {
        env[key] = *value;
    } else {
        env.erase(key);
    }
    return env;
}

// One environment that must be refused. The name becomes the suffix of the generated test, so it
// has to be unique in the table and made of letters, digits and underscores.
struct ErrorCase {
    const char* name;
    Env env;
    // The whole text of the error, compared for equality, so a change of wording in the program
    // shows up here.
    const char* rendered;
};

class ConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

// The ASSERT comes first because error() may only be asked of a result that holds no value.
TEST_P(ConfigErrors, RendersTheFirstFailure) {
    const auto result = Config::from_env(lookup(GetParam().env));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), GetParam().rendered);
}

// Neither byte can occur anywhere in UTF-8. The table expects such a value to be reported with the
// same words as a variable that is not set.
const std::string kNotUtf8 = "\xff\xfe";

// Rows with two broken variables pin the order of the checks: host before port, and a bad port
// before a missing user. The port rows mark the edges of the digit rule: 65536 is one past 16
// bits, a lone "+" has no digit, and blanks, a second sign or a hex prefix are not skipped. The
// optional texts have defaults when unset, yet a value that is not UTF-8 is still an error and
// does not fall back to them.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    ::testing::Values(ErrorCase{"missing_host", with(base(), "AMQP_HOST", std::nullopt),
                                "Missing env var: Missing env var AMQP_HOST"},
                      ErrorCase{"host_not_utf8", with(base(), "AMQP_HOST", kNotUtf8),
                                "Missing env var: Missing env var AMQP_HOST"},
                      ErrorCase{
                          "host_and_port_missing_reports_host",
                          with(with(base(), "AMQP_HOST", std::nullopt), "AMQP_PORT", std::nullopt),
                          "Missing env var: Missing env var AMQP_HOST"},
                      ErrorCase{"missing_port", with(base(), "AMQP_PORT", std::nullopt),
                                "Missing env var: Missing env var AMQP_PORT"},
                      ErrorCase{"port_not_utf8", with(base(), "AMQP_PORT", kNotUtf8),
                                "Missing env var: Missing env var AMQP_PORT"},
                      ErrorCase{"port_empty", with(base(), "AMQP_PORT", ""),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_lone_plus", with(base(), "AMQP_PORT", "+"),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_leading_blank", with(base(), "AMQP_PORT", " 5672"),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_trailing_blank", with(base(), "AMQP_PORT", "5672 "),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_negative", with(base(), "AMQP_PORT", "-1"),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_too_large", with(base(), "AMQP_PORT", "65536"),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_hex", with(base(), "AMQP_PORT", "0x10"),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"port_double_plus", with(base(), "AMQP_PORT", "++1"),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"bad_port_reported_before_missing_user",
                                with(with(base(), "AMQP_PORT", "x"), "AMQP_USER", std::nullopt),
                                "Parse error: Failed to parse env var AMQP_PORT"},
                      ErrorCase{"missing_user", with(base(), "AMQP_USER", std::nullopt),
                                "Missing env var: Missing env var AMQP_USER"},
                      ErrorCase{"missing_password", with(base(), "AMQP_PASSWORD", std::nullopt),
                                "Missing env var: Missing env var AMQP_PASSWORD"},
                      ErrorCase{"vhost_not_utf8", with(base(), "AMQP_VHOST", kNotUtf8),
                                "Missing env var: Missing env var AMQP_VHOST"},
                      ErrorCase{"dispatch_queue_not_utf8", with(base(), "DISPATCH_QUEUE", kNotUtf8),
                                "Missing env var: Missing env var DISPATCH_QUEUE"},
                      ErrorCase{"event_queue_not_utf8", with(base(), "EVENT_QUEUE", kNotUtf8),
                                "Missing env var: Missing env var EVENT_QUEUE"},
                      // Never a silent fall-back to plain text.
                      ErrorCase{"tls_yes", with(base(), "AMQP_TLS", "yes"),
                                "Parse error: Failed to parse env var AMQP_TLS"},
                      ErrorCase{"tls_empty", with(base(), "AMQP_TLS", ""),
                                "Parse error: Failed to parse env var AMQP_TLS"},
                      ErrorCase{"tls_ca_not_utf8", with(base(), "AMQP_TLS_CA_FILE", kNotUtf8),
                                "Missing env var: Missing env var AMQP_TLS_CA_FILE"},
                      ErrorCase{"share_yes", with(base(), "SPOOL_SHARE", "yes"),
                                "Parse error: Failed to parse env var SPOOL_SHARE"},
                      ErrorCase{"share_empty", with(base(), "SPOOL_SHARE", ""),
                                "Parse error: Failed to parse env var SPOOL_SHARE"},
                      // Images are kept by digest: only shared ones can be.
                      ErrorCase{"cache_without_share", with(base(), "SPOOL_CACHE_BYTES", "1000"),
                                "Invalid setting: SPOOL_CACHE_BYTES: needs SPOOL_SHARE=1, since "
                                "images are kept by their digest"}),
    [](const auto& p) { return std::string(p.param.name); });

// A text for AMQP_PORT that must be accepted, and the number it must give.
struct PortCase {
    const char* value;
    std::uint16_t port;
};

class ConfigPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(ConfigPorts, FollowsTheDigitRule) {
    const auto result = Config::from_env(lookup(with(base(), "AMQP_PORT", GetParam().value)));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->amqp_port, GetParam().port);
}

// One leading plus and leading zeros are allowed, and the digits are always decimal: "05672" gives
// 5672, where an octal reading would give 3002. The two ends of the 16-bit range, 0 and 65535, are
// accepted too.
INSTANTIATE_TEST_SUITE_P(Table, ConfigPorts,
                         ::testing::Values(PortCase{"5672", 5672}, PortCase{"+5672", 5672},
                                           PortCase{"05672", 5672}, PortCase{"0", 0},
                                           PortCase{"65535", 65535}));

// One optional variable with its value, and what all six numeric settings must then be. Rows are
// filled by position, so a new field belongs at the end, and a row that changes a late field has
// to repeat the defaults before it.
struct OptionalCase {
    const char* variable;
    std::optional<std::string> value;
    std::uint64_t free_gap;
    std::uint64_t interval_ms;
    // From here on the members start at the expected defaults, so a row needs to reach only as far
    // as the setting it changes.
    std::int64_t stall_s = 300;
    std::uint64_t min_rate = 1024;
    unsigned retries = 0;
    std::uint64_t per_host = 0;
};

class ConfigOptionals : public ::testing::TestWithParam<OptionalCase> {};

// An unusable optional number is not an error, unlike a bad AMQP_PORT: from_env must succeed and
// keep the default. All six settings are compared in each row, so a variable that leaks into a
// neighbouring setting fails as well.
TEST_P(ConfigOptionals, FallBackSilently) {
    const auto& c = GetParam();
    const auto result = Config::from_env(lookup(with(base(), c.variable, c.value)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->spool_free_gap, c.free_gap);
    EXPECT_EQ(result->spool_cleanup_interval.count(), c.interval_ms);
    EXPECT_EQ(result->download_stall_timeout.count(), c.stall_s);
    EXPECT_EQ(result->download_min_rate, c.min_rate);
    EXPECT_EQ(result->fetch_retries, c.retries);
    EXPECT_EQ(result->fetch_max_per_host, c.per_host);
}

// 10 times 2^30, the free gap expected whenever SPOOL_FREE_GAP is unset or unusable.
constexpr std::uint64_t kGap = 10737418240;

// Numbers at the top of the range end in different ways. 18446744073709551616 is 2^64 and does not
// fit 64 bits, so it counts as unusable and gives the default; one less fits and is taken as it is
// by the gap and the interval. The stall timeout caps that same number at 3153600000 seconds,
// which is 100 years of 365 days, and the retries cap it at 4294967295, the largest 32-bit value.
// A unit suffix such as "2s" or "1k" makes the whole text unusable, not just its tail.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigOptionals,
    ::testing::Values(
        OptionalCase{"SPOOL_FREE_GAP", std::nullopt, kGap, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "abc", kGap, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "-1", kGap, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "", kGap, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "18446744073709551616", kGap, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "18446744073709551615", 18446744073709551615ull, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "0", 0, 60000},
        OptionalCase{"SPOOL_FREE_GAP", "+42", 42, 60000},
        OptionalCase{"SPOOL_CLEANUP_INTERVAL", "1500", kGap, 1500},
        OptionalCase{"SPOOL_CLEANUP_INTERVAL", "0", kGap, 0},
        OptionalCase{"SPOOL_CLEANUP_INTERVAL", "x", kGap, 60000},
        OptionalCase{"SPOOL_CLEANUP_INTERVAL", "18446744073709551615", kGap,
                     18446744073709551615ull},
        OptionalCase{"DOWNLOAD_STALL_TIMEOUT", "2", kGap, 60000, 2},
        OptionalCase{"DOWNLOAD_STALL_TIMEOUT", "+7", kGap, 60000, 7},
        OptionalCase{"DOWNLOAD_STALL_TIMEOUT", "0", kGap, 60000, 0},
        OptionalCase{"DOWNLOAD_STALL_TIMEOUT", "-1", kGap, 60000, 300},
        OptionalCase{"DOWNLOAD_STALL_TIMEOUT", "2s", kGap, 60000, 300},
        // Beyond a century is as good as no limit, and stays in range.
        OptionalCase{"DOWNLOAD_STALL_TIMEOUT", "18446744073709551615", kGap, 60000, 3153600000},
        OptionalCase{"DOWNLOAD_MIN_RATE", "65536", kGap, 60000, 300, 65536},
        OptionalCase{"DOWNLOAD_MIN_RATE", "0", kGap, 60000, 300, 0},
        OptionalCase{"DOWNLOAD_MIN_RATE", "+1", kGap, 60000, 300, 1},
        OptionalCase{"DOWNLOAD_MIN_RATE", "1k", kGap, 60000, 300, 1024},
        OptionalCase{"FETCH_RETRIES", "3", kGap, 60000, 300, 1024, 3},
        OptionalCase{"FETCH_RETRIES", "three", kGap, 60000, 300, 1024, 0},
        OptionalCase{"FETCH_RETRIES", "18446744073709551615", kGap, 60000, 300, 1024, 4294967295u},
        OptionalCase{"FETCH_MAX_PER_HOST", "2", kGap, 60000, 300, 1024, 0, 2},
        OptionalCase{"FETCH_MAX_PER_HOST", "two", kGap, 60000, 300, 1024, 0, 0}));

TEST(Config, RateLimitsAreOffUnlessSet) {
    const auto defaults = Config::from_env(lookup(base()));
    EXPECT_EQ(defaults->fetch_rate_limit, 0u);
    EXPECT_EQ(defaults->stream_rate_limit, 0u);
    // The two limits get different numbers and are set together, so a mix-up between them would
    // show. The plus sign is accepted here as it is for the port.
    Env env = with(base(), "FETCH_RATE_LIMIT", "+1048576");
    env["STREAM_RATE_LIMIT"] = "2097152";
    const auto set = Config::from_env(lookup(env));
    EXPECT_EQ(set->fetch_rate_limit, 1048576u);
    EXPECT_EQ(set->stream_rate_limit, 2097152u);
    // The digit rule of the other numbers: anything else is the default.
    EXPECT_EQ(Config::from_env(lookup(with(base(), "FETCH_RATE_LIMIT", "1M")))->fetch_rate_limit,
              0u);
}

// Unset and "0" mean the same. Other spellings are not read as off: the error table expects "yes"
// and an empty value to be refused.
TEST(Config, SharedImagesAreOffUnlessAskedFor) {
    EXPECT_FALSE(Config::from_env(lookup(base()))->spool_share);
    EXPECT_FALSE(Config::from_env(lookup(with(base(), "SPOOL_SHARE", "0")))->spool_share);
    EXPECT_TRUE(Config::from_env(lookup(with(base(), "SPOOL_SHARE", "1")))->spool_share);
}

// The digit rule, as for the other byte counts: anything else is the default.
TEST(Config, TheImageCacheIsOffUnlessGivenABudget) {
    // Sharing has to be on in these cases, because a budget above zero without SPOOL_SHARE=1 is an
    // error of its own in the table above.
    const auto shared = with(base(), "SPOOL_SHARE", "1");
    EXPECT_EQ(Config::from_env(lookup(shared))->spool_cache_bytes, 0u);
    EXPECT_EQ(Config::from_env(lookup(with(shared, "SPOOL_CACHE_BYTES", "1073741824")))
                  ->spool_cache_bytes,
              1073741824u);
    // "1G" is not read as 1: the suffix spoils the whole text and the budget stays 0.
    EXPECT_EQ(Config::from_env(lookup(with(shared, "SPOOL_CACHE_BYTES", "1G")))->spool_cache_bytes,
              0u);
    // A budget of zero asks for no cache, so it passes without sharing.
    EXPECT_TRUE(Config::from_env(lookup(with(base(), "SPOOL_CACHE_BYTES", "0"))));
}

TEST(Config, TextValuesAreTakenUnchanged) {
    Env env = base();
    // An empty host is accepted and kept, while a host of one blank is refused in the broker list
    // test further down.
    env["AMQP_HOST"] = "";
    // Blanks and capitals must survive, so the text is neither trimmed nor folded.
    env["AMQP_USER"] = " Admin ";
    env["SPOOL_DIR"] = "";
    const auto result = Config::from_env(lookup(env));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->amqp_host, "");
    EXPECT_EQ(result->amqp_user, " Admin ");
    EXPECT_EQ(result->spool_dir, "");  // empty is a value, not "use the default"
}

TEST(Config, BrokerNamesDefaultAndAreTakenAsGiven) {
    const auto defaults = Config::from_env(lookup(base()));
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->amqp_vhost, "pellofin_vhost");
    EXPECT_EQ(defaults->dispatch_queue, "dispatch");
    EXPECT_EQ(defaults->event_queue, "event");

    // Any name replaces the default as a whole. For the event queue, unset gives "event" but an
    // empty value gives an empty name.
    Env env = base();
    env["AMQP_VHOST"] = "fleet";
    env["DISPATCH_QUEUE"] = "dispatch.host-07";
    env["EVENT_QUEUE"] = "";
    const auto given = Config::from_env(lookup(env));
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->amqp_vhost, "fleet");
    EXPECT_EQ(given->dispatch_queue, "dispatch.host-07");
    EXPECT_EQ(given->event_queue, "");  // a value like any other, as for the required texts
}

TEST(Config, TlsIsOffUnlessAskedFor) {
    const test::TempDir dir;
    const std::string ca = (dir / "ca.pem").string();
    // A real certificate is made because from_env reads the CA file and refuses one it cannot
    // load. This needs the openssl command on the machine; -nodes leaves the key unencrypted, so
    // there is no prompt for a passphrase.
    test::run_quietly(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=quarn-test-ca -keyout " +
        (dir / "ca.key").string() + " -out " + ca);
    EXPECT_FALSE(Config::from_env(lookup(base()))->amqp_tls);
    EXPECT_FALSE(Config::from_env(lookup(with(base(), "AMQP_TLS", "0")))->amqp_tls);
    // The switch and the file are set together, since a CA file without AMQP_TLS=1 is refused in
    // the next test.
    Env env = with(base(), "AMQP_TLS", "1");
    env["AMQP_TLS_CA_FILE"] = ca;
    const auto config = Config::from_env(lookup(env));
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_TRUE(config->amqp_tls);
    EXPECT_EQ(config->amqp_tls_ca_file, ca);
}

// A CA file that cannot serve is refused at start-up, not at every attempt.
TEST(Config, BrokerTlsSettingsThatCannotWorkAreErrors) {
    const test::TempDir dir;
    const std::string junk = (dir / "junk.pem").string();
    test::write_file(junk, "not a certificate\n");
    const std::string missing = (dir / "missing.pem").string();
    // The table is built inside the test because the expected texts contain the paths of this
    // run's temporary directory. The first two rows point at a junk file and still expect the
    // complaint about AMQP_TLS, so the switch is judged before the file's contents are.
    const struct {
        Env env;
        std::string rendered;
    } cases[] = {
        {with(base(), "AMQP_TLS_CA_FILE", junk),
         "Invalid setting: AMQP_TLS_CA_FILE is set but AMQP_TLS is not 1"},
        {with(with(base(), "AMQP_TLS", "0"), "AMQP_TLS_CA_FILE", junk),
         "Invalid setting: AMQP_TLS_CA_FILE is set but AMQP_TLS is not 1"},
        {with(with(base(), "AMQP_TLS", "1"), "AMQP_TLS_CA_FILE", missing),
         "Invalid setting: AMQP_TLS_CA_FILE: CA file " + missing + ": No such file or directory"},
        {with(with(base(), "AMQP_TLS", "1"), "AMQP_TLS_CA_FILE", junk),
         "Invalid setting: AMQP_TLS_CA_FILE: CA file " + junk + ": no certificate or crl found"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as the assertions below are the same lines for each
        // row. The trace ends with the pass of the loop.
        SCOPED_TRACE(c.rendered);
        const auto result = Config::from_env(lookup(c.env));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.rendered);
    }
}

// Unlike the broker's CA file, this one needs no switch beside it: setting FETCH_CA_FILE alone is
// enough for it to be read and checked.
TEST(Config, ImageServerCaFileIsReadAtStartUp) {
    const test::TempDir dir;
    const std::string ca = (dir / "ca.pem").string();
    test::run_quietly(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=quarn-image-ca -keyout " +
        (dir / "ca.key").string() + " -out " + ca);
    const auto config = Config::from_env(lookup(with(base(), "FETCH_CA_FILE", ca)));
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->fetch_ca_file, ca);
    EXPECT_EQ(Config::from_env(lookup(base()))->fetch_ca_file, "");

    const std::string junk = (dir / "junk.pem").string();
    test::write_file(junk, "not a certificate\n");
    const std::string missing = (dir / "missing.pem").string();
    // A file that is absent and one that holds no certificate both stop start-up, with the
    // variable's name, the path and the reason in the text.
    for (const auto& [file, why] : {std::pair{missing, std::string("No such file or directory")},
                                    std::pair{junk, std::string("no certificate or crl found")}}) {
        const auto result = Config::from_env(lookup(with(base(), "FETCH_CA_FILE", file)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  "Invalid setting: FETCH_CA_FILE: CA file " + file + ": " + why);
    }
}

// Either case, the lower one first; all_proxy for both schemes; empty is unset.
TEST(Config, ProxiesAreReadInEitherCase) {
    const struct {
        Env env;
        ProxySettings expected;
    } cases[] = {
        {{}, {}},
        {{{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}, {"NO_PROXY", "x"}},
         {"http://a:1", "http://b:2", "x"}},
        {{{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://z:9"}, {"no_proxy", "y"}},
         {"http://a:1", "", "y"}},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "http://z:9"}}, {"http://z:9", "", ""}},
        {{{"ALL_PROXY", "http://c:3"}, {"https_proxy", "http://b:2"}},
         {"http://c:3", "http://b:2", ""}},
    };
    for (const auto& c : cases) {
        Env env = base();
        // insert() leaves keys that are already present alone. That drops nothing here, since
        // base() holds no proxy variable.
        env.insert(c.env.begin(), c.env.end());
        const auto config = Config::from_env(lookup(env));
        ASSERT_TRUE(config);
        EXPECT_EQ(config->proxies.http, c.expected.http);
        EXPECT_EQ(config->proxies.https, c.expected.https);
        EXPECT_EQ(config->proxies.bypass, c.expected.bypass);
    }
}

// A proxy libcurl would refuse is refused at start-up by the variable that
// set it, without its password; no download tries it.
TEST(Config, ProxiesThatCannotWorkAreErrorsThatKeepTheirPassword) {
    // Each value carries a password and the error is compared as a whole, so echoing any part of
    // the value would fail the test. The second row is set in lower case and must be reported in
    // lower case, and the last has no scheme at all but still has its port checked.
    const struct {
        const char* name;
        const char* value;
        const char* rendered;
    } cases[] = {
        {"HTTPS_PROXY", "htp://u:s3cret@p:3128",
         "Invalid setting: HTTPS_PROXY: a scheme that is not a proxy's (http, https, socks4, "
         "socks4a, socks5, socks5h)"},
        {"http_proxy", "http://u:s3cret@p:99999",
         "Invalid setting: http_proxy: a port that is not 1 to 65535"},
        {"ALL_PROXY", "u:s3cret@p:99999",
         "Invalid setting: ALL_PROXY: a port that is not 1 to 65535"},
    };
    for (const auto& c : cases) {
        const auto result = Config::from_env(lookup(with(base(), c.name, c.value)));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().to_string(), c.rendered);
    }
}

// AMQP_HOST: one node as before, or a list; each entry's own port or
// AMQP_PORT; an empty entry or a bad port is a parse error.
TEST(Config, TheBrokerHostIsOneNodeOrAList) {
    using amqp::Endpoint;
    // In the long list, a has no port and takes 5672 from AMQP_PORT, b keeps its own 5673, and the
    // IPv6 entries lose their brackets and the blanks or tab around them. A bare ::1 is read as
    // one address, not as a host and a port. An entry's port of 0 is refused, although AMQP_PORT
    // itself may be 0.
    const struct {
        const char* hosts;
        std::vector<Endpoint> nodes;  // empty: refused
    } cases[] = {
        {"broker.example", {{"broker.example", 5672}}},
        {"::1", {{"::1", 5672}}},
        {"a,b:5673, [::1] ,\t[fd00::2]:5674",
         {{"a", 5672}, {"b", 5673}, {"::1", 5672}, {"fd00::2", 5674}}},
        {"a,", {}},
        {"a,,b", {}},
        {" ", {}},
        {"a:0", {}},
        {"a:65536", {}},
        {"a:x", {}},
        {"[::1]x", {}},
        {"[]:5672", {}},
        {":5672", {}},
    };
    for (const auto& c : cases) {
        // AMQP_PORT is set here once more so that the 5672 expected in the table does not hang on
        // what base() holds.
        Env env = with(with(base(), "AMQP_HOST", c.hosts), "AMQP_PORT", "5672");
        const auto config = Config::from_env(lookup(env));
        if (c.nodes.empty()) {
            ASSERT_FALSE(config) << c.hosts;
            // The error names AMQP_HOST even when the bad part is a port, as in "a:65536", because
            // that is the variable it was written in.
            EXPECT_EQ(config.error().to_string(), "Parse error: Failed to parse env var AMQP_HOST");
        } else {
            ASSERT_TRUE(config) << c.hosts;
            EXPECT_EQ(config->amqp_endpoints, c.nodes) << c.hosts;
            // The original text is kept beside the parsed nodes, blanks and brackets included.
            EXPECT_EQ(config->amqp_host, c.hosts);
        }
    }
}

// At-most-once unless asked: the mode's own settings count only with it,
// keep the digit rule, and stay within what the broker's fields hold.
TEST(Config, DeliveryIsAtMostOnceUnlessAskedFor) {
    const auto plain = Config::from_env(lookup(base()));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->at_least_once);
    // Case and hyphens have to match exactly. A misspelt or empty mode stops start-up and does not
    // quietly leave the default mode in force.
    for (const char* bad : {"at_least_once", "AT-LEAST-ONCE", "", "exactly-once"}) {
        const auto config = Config::from_env(lookup(with(base(), "AMQP_DELIVERY", bad)));
        ASSERT_FALSE(config) << bad;
        EXPECT_EQ(config.error().to_string(), "Parse error: Failed to parse env var AMQP_DELIVERY");
    }
    // Numbers out of range are moved to the nearest end, not wrapped: 70000 becomes 65535, where a
    // plain cut to 16 bits would give 4464, and 0 becomes 1. The text "x" falls back to 64, and
    // the row with 200 shows that a usable value is really taken.
    const struct {
        const char* prefetch;
        std::uint16_t taken;
    } prefetches[] = {{"64", 64}, {"0", 1}, {"70000", 65535}, {"x", 64}, {"200", 200}};
    for (const auto& c : prefetches) {
        Env env =
            with(with(base(), "AMQP_DELIVERY", "at-least-once"), "DISPATCH_PREFETCH", c.prefetch);
        const auto config = Config::from_env(lookup(env));
        ASSERT_TRUE(config) << c.prefetch;
        EXPECT_TRUE(config->at_least_once);
        EXPECT_EQ(config->dispatch_prefetch, c.taken) << c.prefetch;
    }
    Env env = with(base(), "AMQP_DELIVERY", "at-least-once");
    env["DISPATCH_ANSWERS_KEEP"] = "60";
    env["DISPATCH_ANSWERS_MAX"] = "500";
    env["EVENT_BACKLOG"] = "0";
    env["DISPATCH_WARN_DELIVERIES"] = "5";
    const auto set = Config::from_env(lookup(env));
    ASSERT_TRUE(set);
    // The plain number 60 is read as seconds.
    EXPECT_EQ(set->answers_keep, std::chrono::seconds(60));
    EXPECT_EQ(set->answers_most, 500u);
    EXPECT_EQ(set->event_backlog, 1u);  // a hold of none would drop every event
    EXPECT_EQ(set->warn_deliveries, 5u);
}

TEST(Config, DefaultsWhenOptionalsAreUnset) {
    const auto result = Config::from_env(lookup(base()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->spool_dir, "/var/db/quarn/spool");
    EXPECT_EQ(result->spool_free_gap, kGap);
    // chrono compares across units, so this is the same default as the 60000 milliseconds in the
    // table of optionals.
    EXPECT_EQ(result->spool_cleanup_interval, std::chrono::seconds(60));
}

// 1500 ms is split into 1 whole second and a rest of 500 ms. If the setting were stored in
// seconds, the rest would be lost and the second check would fail.
TEST(Config, CleanupIntervalKeepsMilliseconds) {
    const auto result = Config::from_env(lookup(with(base(), "SPOOL_CLEANUP_INTERVAL", "1500")));
    ASSERT_TRUE(result.has_value());
    const auto interval = result->spool_cleanup_interval;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(interval).count(), 1);
    EXPECT_EQ(interval % std::chrono::seconds(1), std::chrono::milliseconds(500));
}

TEST(Config, StopsReadingAtTheFirstFailure) {
    std::vector<std::string> asked;
    const obs::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
        // Noted before the answer is given, so names that turn out to be unset are listed too. The
        // name is copied into a string, since a view does not own its characters.
        asked.emplace_back(name);
        if (name == "AMQP_HOST") return "h";
        return std::nullopt;
    };
    ASSERT_FALSE(Config::from_env(env).has_value());
    // The host is answered and the port is not, so the user and the password must not be asked
    // for. The list is exact and would also show a variable that was read twice.
    EXPECT_EQ(asked, (std::vector<std::string>{"AMQP_HOST", "AMQP_PORT"}));
}

// The holder belongs to the whole process and takes a value once, so this test has to be the first
// in its process to set it. Another test that calls set_global_config earlier in the same run
// would make the first expectation fail.
TEST(Config, GlobalHolderIsSetOnce) {
    Config first;
    first.amqp_host = "first";
    Config second;
    second.amqp_host = "second";
    EXPECT_TRUE(set_global_config(first));
    // The refused call must leave the stored value as it was, which the last line checks.
    EXPECT_FALSE(set_global_config(second));
    ASSERT_NE(global_config(), nullptr);
    EXPECT_EQ(global_config()->amqp_host, "first");
}

}  // namespace
}  // namespace quarn
