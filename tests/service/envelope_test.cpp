// The envelope as the dispatcher sees it: the exact response bytes and
// correlation ids for each edge of decoding and routing.
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Sends a table of request bodies to one running service and compares each reply's body and
// correlation id byte for byte. A row holds the input and both expected values; the strings and
// the helper above the table supply the parts that rows share. When the table is done, the test
// looks at the log for what the requests left there. The id here is in canonical form, lower case
// with hyphens, which replies use however the request wrote it.
constexpr const char* kId = "936da01f-9abd-4d9d-80c7-02af85c822a8";
// Carries no id member, since the service has no valid request id to echo.
const std::string kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";
// The reply to a status request while no job exists.
const std::string kNoJobs = std::string(R"({"jsonrpc":"2.0","id":")") + kId +
                            R"(","result":{"code":1,"data":{"jobs":[]}}})";

// Rows are filled by position, so a new field belongs at the end or every row shifts. An empty
// correlation_id goes with a reply that has no id.
struct EnvelopeCase {
    const char* name;
    std::string body;
    std::string response;
    std::string correlation_id;
};

// The id is pasted in without escaping, so it must already be valid inside a JSON string. The
// params member is left out, which the service accepts.
std::string status_with_id(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"image-distribute-status"})";
}

// No row may start a job: the one fetch is refused for its scheme, and so the status rows can
// expect an empty list wherever they stand. The shared strings must stay defined above, because
// globals in one source file are initialized in order. The row whose text contains http(s)
// followed by a quote needs the raw-string delimiter x, as that pair of characters would end a
// plain raw string.
const std::vector<EnvelopeCase> kCases{
    {"empty body", "", kParseError, ""},
    {"whitespace only", " \n\t ", kParseError, ""},
    {"empty object", "{}", kParseError, ""},
    {"numeric id", R"({"jsonrpc":"2.0","id":7,"method":"image-distribute-status"})", kParseError,
     ""},
    {"null id", R"({"jsonrpc":"2.0","id":null,"method":"image-distribute-status"})", kParseError,
     ""},
    {"id not a uuid", status_with_id("not-a-uuid"), kParseError, ""},
    {"upper-case id", status_with_id("936DA01F-9ABD-4D9D-80C7-02AF85C822A8"), kNoJobs, kId},
    {"simple id", status_with_id("936da01f9abd4d9d80c702af85c822a8"), kNoJobs, kId},
    {"braced id", status_with_id("{936da01f-9abd-4d9d-80c7-02af85c822a8}"), kNoJobs, kId},
    {"urn id", status_with_id("urn:uuid:936da01f-9abd-4d9d-80c7-02af85c822a8"), kNoJobs, kId},
    {"version 1.0",
     std::string(R"({"jsonrpc":"1.0","id":")") + kId + R"(","method":"image-distribute-status"})",
     kNoJobs, kId},
    {"unknown keys",
     std::string(R"({"a":{"b":[1]},"jsonrpc":"2.0","id":")") + kId +
         R"(","method":"image-distribute-status","z":null})",
     kNoJobs, kId},
    {"second method key",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"(","method":"image-distribute-status","method":"x"})",
     kParseError, ""},
    {"trailing value", status_with_id(kId) + " {}", kParseError, ""},
    {"batch", "[" + status_with_id(kId) + "]", kParseError, ""},
    {"array form", std::string(R"(["2.0",")") + kId + R"(","image-distribute-status",null])",
     kNoJobs, kId},
    {"null params",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"(","method":"image-distribute-status","params":null})",
     kNoJobs, kId},
    {"unknown method",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","method":"IMAGE-FETCH"})",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"(","error":{"code":-32601,"message":"Method not found"}})",
     kId},
    {"fetch with another scheme",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"(","method":"image-fetch","params":[1,["ftp://h/x.zfs",")" + std::string(64, 'a') +
         R"(",5]]})",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"x(","error":{"code":-47010,"message":"Invalid image url: scheme must be http(s)"}})x",
     kId},
    {"abort of an unknown job",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"(","method":"image-distribute-abort","params":{"rpc_id":"nope"}})",
     std::string(R"({"jsonrpc":"2.0","id":")") + kId +
         R"(","error":{"code":-47002,"message":"Job not found: nope"}})",
     kId},
};

class Envelope : public test::ServiceFixture {};

// One service answers the whole table, one request at a time, so each
// response (some without an id) is matched to its request.
TEST_F(Envelope, EachBodyGetsExactlyItsResponse) {
    start_service();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        send(c.body);
        const auto response = next_response(10s);
        // Stops the whole table: after a missing reply, a late one could be taken for the answer
        // to the next row.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, c.response);
        EXPECT_EQ(response->correlation_id, c.correlation_id);
    }
    // This row comes after every unparseable one, so waiting for its line also gives the earlier
    // warnings time to reach the log before they are counted.
    EXPECT_TRUE(test::eventually([&] { return logged("unknown method: IMAGE-FETCH"); }, 5s));
    std::size_t unparseable = 0;
    for (const auto& r : log_records()) {
        const std::string message = r.value("message", "");
        if (message.starts_with("unparseable message in dispatch: ")) {
            ++unparseable;
            EXPECT_EQ(r["level"], "WARN");
            EXPECT_EQ(r["target"], "quarn_pellofin::methods");
            EXPECT_NE(message.find(" at line "), std::string::npos) << message;
        }
    }
    // One warning for each row that expects kParseError: six from "empty body" to "id not a uuid",
    // then the second method key, the trailing value and the batch. Adding or removing such a row
    // changes this number.
    EXPECT_EQ(unparseable, 9u);
    // Comes from the "{}" row: column 2 is the closing brace, where the object ends without the
    // field.
    EXPECT_TRUE(
        logged("unparseable message in dispatch: missing field `jsonrpc` at line 1 column 2"));
}

}  // namespace
}  // namespace quarn
