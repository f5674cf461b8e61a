// The metrics page's text format, the listener's routing and its address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/config.hpp"
#include "ops/metrics.hpp"
#include "ops/metrics_server.hpp"
#include "quarn_observability/metrics.hpp"

namespace quarn {
namespace {

using ::testing::HasSubstr;

// Checks the metrics page from the bottom up: the raw text writer, then the page rendered from
// ServiceMetrics and ScrapeFacts, then the choice of an answer for a request head. No socket is
// opened, as route_request, render_answer and parse_listen_address work on plain text and values.
// The last tests read the listen setting through a fake environment and take the facts of the
// running test process.
TEST(Exposition, FamiliesSamplesAndEscapes) {
    obs::Exposition page;
    // Help text escapes the backslash and the newline only; a label value escapes the double quote
    // as well, since it stands between quotes. The page is text appended in call order, so the
    // family comes before its samples.
    page.family("x_total", "counter", "Back\\slash and\nnewline.");
    page.sample("x_total", {}, std::uint64_t{3});
    page.sample("x_total", {{"reason", "a\"b\\c\nd"}, {"state", "failed"}}, std::uint64_t{1});
    EXPECT_EQ(page.text(),
              "# HELP x_total Back\\\\slash and\\nnewline.\n"
              "# TYPE x_total counter\n"
              "x_total 3\n"
              "x_total{reason=\"a\\\"b\\\\c\\nd\",state=\"failed\"} 1\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeAndCountMatches) {
    // Bounds are inclusive and each bucket counts the ones below it: 0.05 and 0.1 give 2 at
    // le=0.1, 0.5 makes 3 at le=1, 2.0 makes 4 at le=10, and 50.0 is only in +Inf, which equals
    // the count of 5. The sum is 0.05 + 0.1 + 0.5 + 2 + 50 = 52.65.
    obs::Histogram h{0.1, 1, 10};
    for (const double v : {0.05, 0.1, 0.5, 2.0, 50.0}) h.observe(v);
    obs::Exposition page;
    page.histogram("d_seconds", {{"k", "v"}}, h);
    EXPECT_EQ(page.text(),
              "d_seconds_bucket{k=\"v\",le=\"0.1\"} 2\n"
              "d_seconds_bucket{k=\"v\",le=\"1\"} 3\n"
              "d_seconds_bucket{k=\"v\",le=\"10\"} 4\n"
              "d_seconds_bucket{k=\"v\",le=\"+Inf\"} 5\n"
              "d_seconds_sum{k=\"v\"} 52.65\n"
              "d_seconds_count{k=\"v\"} 5\n");
}

TEST(ServiceMetrics, EveryTerminalStateAndReasonHasItsSeries) {
    ServiceMetrics m;
    m.job_ended(JobState::Completed, std::nullopt);
    m.job_ended(JobState::Failed, FailureKind::Sha256Mismatch);
    m.job_ended(JobState::Aborted, FailureKind::Shutdown);
    m.request(rpc_method("image-fetch"), true, 0.002);
    // A name that is no known method is counted under "other", so a caller's made-up name adds no
    // series of its own.
    m.request(rpc_method("no-such"), false, 0.001);
    const std::string page = render_metrics(m, ScrapeFacts{});
    EXPECT_THAT(page, HasSubstr("quarn_jobs_ended_total{state=\"completed\",reason=\"none\"} 1\n"));
    EXPECT_THAT(
        page, HasSubstr("quarn_jobs_ended_total{state=\"failed\",reason=\"sha256_mismatch\"} 1\n"));
    EXPECT_THAT(page,
                HasSubstr("quarn_jobs_ended_total{state=\"aborted\",reason=\"shutdown\"} 1\n"));
    // No job ended this way, yet the series is there with 0.
    EXPECT_THAT(page, HasSubstr("quarn_jobs_ended_total{state=\"failed\",reason=\"abort\"} 0\n"));
    EXPECT_THAT(page, HasSubstr("quarn_requests_total{method=\"image-fetch\",outcome=\"ok\"} 1\n"));
    EXPECT_THAT(page, HasSubstr("quarn_requests_total{method=\"other\",outcome=\"error\"} 1\n"));
    // The duration is one histogram over both requests, the failed one included: it has no method
    // label.
    EXPECT_THAT(page, HasSubstr("quarn_request_duration_seconds_count 2\n"));
}

// Which node the consumer consumes from, while it does.
TEST(ServiceMetrics, TheBrokerNodeInUseHasItsSeries) {
    ServiceMetrics m;
    m.consuming();
    m.consuming_from("[fd00::2]:5672");
    EXPECT_THAT(render_metrics(m, ScrapeFacts{}),
                HasSubstr("quarn_broker_connected{node=\"[fd00::2]:5672\"} 1\n"));
    m.not_consuming("dispatch consumer error: down");
    // Once consuming stops the series goes away instead of falling to 0. The brace in the searched
    // text limits the check to samples, so HELP and TYPE lines may stay.
    EXPECT_THAT(render_metrics(m, ScrapeFacts{}),
                ::testing::Not(HasSubstr("quarn_broker_connected{")));
}

TEST(MetricsRoutes, OnlyTheThreeGetsAreServed) {
    struct Case {
        const char* head;
        std::string health;
        std::variant<int, PageKind> status;  // a page the caller builds, or a plain answer
        bool health_only = false;            // on a place kept for health probes
    };
    // The query string is ignored and HTTP/1.0 is accepted, but a path must match exactly, so
    // /metrics/ is a 404. Another method on a known path is 405, HEAD included, and a request line
    // without a proper version is 400. A health error turns only /healthz into 503; /jobs is still
    // served. With health_only set it is the reverse: /healthz answers and the pages get 503.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "", PageKind::Metrics},
        {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "", PageKind::Metrics},
        {"GET /jobs HTTP/1.1\r\n\r\n", "dispatch consumer error: down", PageKind::Jobs},
        {"POST /jobs HTTP/1.1\r\n\r\n", "", 405},
        {"GET /jobs/x HTTP/1.1\r\n\r\n", "", 404},
        {"GET /healthz HTTP/1.1\r\n\r\n", "", 200},
        {"GET /healthz HTTP/1.1\r\n\r\n", "dispatch consumer error: down", 503},
        {"POST /metrics HTTP/1.1\r\n\r\n", "", 405},
        {"HEAD /healthz HTTP/1.1\r\n\r\n", "", 405},
        {"GET / HTTP/1.1\r\n\r\n", "", 404},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "", 404},
        {"GET /metrics\r\n\r\n", "", 400},
        {"GET /metrics SPDY/3\r\n\r\n", "", 400},
        {"\r\n\r\n", "", 400},
        {"GET /healthz HTTP/1.1\r\n\r\n", "", 200, true},
        {"GET /metrics HTTP/1.1\r\n\r\n", "", 503, true},
        {"GET /jobs HTTP/1.1\r\n\r\n", "", 503, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto routed = route_request(c.head, c.health, c.health_only);
        if (const auto* page = std::get_if<PageKind>(&c.status)) {
            ASSERT_TRUE(std::holds_alternative<PageKind>(routed));
            EXPECT_EQ(std::get<PageKind>(routed), *page);
            // A page row holds no int, so std::get<int> below would throw for it.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<HttpAnswer>(routed));
        const auto& answer = std::get<HttpAnswer>(routed);
        EXPECT_EQ(answer.status, std::get<int>(c.status));
        // 503 has two causes, and the body tells them apart: the connection limit, or the health
        // error itself.
        if (answer.status == 503) {
            EXPECT_EQ(answer.body, c.health_only
                                       ? "too many connections: only /healthz is served now\n"
                                       : c.health + "\n");
        }
    }
    // A 405 must name the allowed method in its Allow header; the router's answer is rendered here
    // to see it on the wire.
    const std::string rendered =
        render_answer(std::get<HttpAnswer>(route_request("PUT /healthz HTTP/1.1\r\n\r\n", "")));
    EXPECT_THAT(rendered, HasSubstr("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_THAT(rendered, HasSubstr("Allow: GET\r\n"));
    EXPECT_THAT(rendered, HasSubstr("Connection: close\r\n"));
}

TEST(ListenAddress, AnAddressAndAPort) {
    struct Case {
        const char* text;
        std::optional<ListenAddress> parsed;
    };
    // The host must be a numeric address, and brackets go with IPv6 alone, so a bracketed IPv4
    // address fails too. The port runs from 0 to 65535; a leading plus is accepted, a leading
    // space is not.
    const Case cases[] = {
        {"127.0.0.1:9464", ListenAddress{"127.0.0.1", 9464}},
        {"0.0.0.0:0", ListenAddress{"0.0.0.0", 0}},
        {"[::1]:9464", ListenAddress{"::1", 9464}},
        {"[::]:+9464", ListenAddress{"::", 9464}},
        {"::1:9464", std::nullopt},  // IPv6 only in brackets
        {"[127.0.0.1]:9464", std::nullopt},
        {"localhost:9464", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1: 9464", std::nullopt},
        {":9464", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_listen_address(c.text), c.parsed);
    }
}

TEST(ListenAddress, TheSettingIsOptionalButMustParse) {
    // Stands in for the environment: the AMQP values are fixed and valid, so METRICS_LISTEN alone
    // decides the outcome. The inner lambda holds its own copy of listen, which must outlive this
    // call.
    const auto env = [](std::optional<std::string> listen) {
        return [listen](std::string_view name) -> std::optional<std::string> {
            if (name == "AMQP_HOST") return "h";
            if (name == "AMQP_PORT") return "5672";
            if (name == "AMQP_USER" || name == "AMQP_PASSWORD") return "x";
            if (name == "METRICS_LISTEN") return listen;
            return std::nullopt;
        };
    };
    EXPECT_FALSE(Config::from_env(env(std::nullopt))->metrics_listen);
    // An empty value counts as not set, rather than as a bad address.
    EXPECT_FALSE(Config::from_env(env(""))->metrics_listen);
    EXPECT_EQ(Config::from_env(env("127.0.0.1:9464"))->metrics_listen,
              (ListenAddress{"127.0.0.1", 9464}));
    // A bad value fails the whole configuration instead of turning the listener off. The error
    // names the variable but does not repeat its value.
    for (const char* bad : {"9464", "localhost:9464", "127.0.0.1:x", "\xff"}) {
        const auto config = Config::from_env(env(bad));
        ASSERT_FALSE(config) << bad;
        EXPECT_EQ(config.error().to_string(),
                  "Parse error: Failed to parse env var METRICS_LISTEN");
    }
}

}  // namespace
}  // namespace quarn
namespace quarn {
namespace {

TEST(ProcessFacts, ReadWithoutProc) {
    ScrapeFacts facts;
    read_process_facts(facts);
    EXPECT_GT(facts.cpu_seconds, 0);
    ASSERT_TRUE(facts.open_descriptors);
    // Standard input, output and error are normally open, hence at least 3.
    EXPECT_GE(*facts.open_descriptors, 3u);
    ASSERT_TRUE(facts.max_resident_bytes);
    // The bound is 1 MiB, 1048576 bytes. It also catches a wrong unit: 10 MiB reported in
    // kilobytes would be 10240 and fail.
    EXPECT_GT(*facts.max_resident_bytes, 1u << 20);
}

}  // namespace
}  // namespace quarn
