// qp-amqp's request verbs: the command line to the request the service reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "requests.hpp"

namespace quarn::tools {
namespace {

const std::string kSha(64, 'a');

TEST(Requests, EachVerbBuildsItsRequest) {
    const struct {
        const char* verb;
        std::vector<std::string> args;
        const char* method;
        const char* params;
    } cases[] = {
        {"fetch",
         {"http://h/i.zfs", kSha, "1048576"},
         "image-fetch",
         R"({"job_epoch":1,"image":{"url":"http://h/i.zfs","sha256":")"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         R"(","size":1048576}})"},
        {"fetch",
         {"http://h/i.zfs", kSha, "7", "--rate-limit", "1000", "--epoch", "9"},
         "image-fetch",
         R"({"job_epoch":9,"image":{"url":"http://h/i.zfs","sha256":")"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         R"(","size":7,"rate_limit":1000}})"},
        {"distribute",
         {"job-1", "pool-a", "10.0.0.7:9000"},
         "image-distribute",
         R"({"rpc_id":"job-1","target":{"pool":"pool-a","host":"10.0.0.7","port":9000,)"
         R"("timeout_sec":3600}})"},
        {"distribute",
         {"job-1", "pool-b", "[fd00::7]:9001", "--timeout", "60", "--rate-limit", "5"},
         "image-distribute",
         R"({"rpc_id":"job-1","target":{"pool":"pool-b","host":"fd00::7","port":9001,)"
         R"("timeout_sec":60,"rate_limit":5}})"},
        {"finish", {"job-1"}, "image-distribute-finish", R"({"rpc_id":"job-1"})"},
        {"abort", {"job-1"}, "image-distribute-abort", R"({"rpc_id":"job-1"})"},
    };
    for (const auto& c : cases) {
        const auto r = build_request(c.verb, c.args, "id-1");
        ASSERT_TRUE(r) << c.verb << ": " << r.error();
        EXPECT_EQ(r->method, c.method);
        const auto body = nlohmann::json::parse(r->body);
        EXPECT_EQ(body["jsonrpc"], "2.0");
        EXPECT_EQ(body["id"], "id-1");
        EXPECT_EQ(body["method"], c.method);
        EXPECT_EQ(body["params"], nlohmann::json::parse(c.params)) << r->body;
    }
}

// A slip at the keyboard is told at once and sends nothing.
TEST(Requests, MistakesAreToldNotSent) {
    const struct {
        const char* verb;
        std::vector<std::string> args;
        const char* told;
    } cases[] = {
        {"fetch",
         {"http://h/i", kSha},
         "usage: qp-amqp fetch URL SHA256 SIZE [--epoch N] [--rate-limit B]"},
        {"fetch", {"http://h/i", kSha, "12MB"}, "SIZE must be a whole number of bytes, not 12MB"},
        {"fetch", {"http://h/i", kSha, "-1"}, "SIZE must be a whole number of bytes, not -1"},
        {"fetch", {"http://h/i", kSha, "1", "--epoch"}, "--epoch needs a number"},
        {"fetch", {"http://h/i", kSha, "1", "--epoch", "x"}, "--epoch needs a whole number, not x"},
        {"fetch", {"http://h/i", kSha, "1", "--epoch", "1", "--epoch", "2"}, "--epoch given twice"},
        {"fetch", {"http://h/i", kSha, "1", "--timeout", "5"}, "unknown option --timeout"},
        {"distribute",
         {"job-1", "pool-a", "10.0.0.7"},
         "HOST:PORT must be a host and its port, such as 10.0.0.7:9000 or [fd00::7]:9000, not "
         "10.0.0.7"},
        {"distribute",
         {"job-1", "pool-a", "h:70000"},
         "HOST:PORT must be a host and its port, such as 10.0.0.7:9000 or [fd00::7]:9000, not "
         "h:70000"},
        {"distribute",
         {"job-1", "pool-a", "a:1,b:2"},
         "HOST:PORT must be a host and its port, such as 10.0.0.7:9000 or [fd00::7]:9000, not "
         "a:1,b:2"},
        {"finish", {}, "usage: qp-amqp finish RPC_ID"},
        {"abort", {"a", "b"}, "usage: qp-amqp abort RPC_ID"},
        {"status", {}, "no request verb status"},
    };
    for (const auto& c : cases) {
        const auto r = build_request(c.verb, c.args, "id-1");
        ASSERT_FALSE(r) << c.verb << " built " << r->body;
        EXPECT_EQ(r.error(), c.told);
    }
}

TEST(Requests, IdsAreFreshVersionFourUuids) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = random_uuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quarn::tools
