// The JSON-RPC envelope: request ids, decoding with error positions, routing
// and the exact bytes of responses.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "global_log.hpp"
#include "methods/mod.hpp"

namespace quarn {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// ---- request ids ----

struct UuidCase {
    const char* text;
    const char* expected;  // the hyphenated form, or the error reason
};

class UuidForms : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidForms, ParseOrReason) {
    const auto parsed = parse_uuid(GetParam().text);
    EXPECT_EQ(parsed ? parsed->to_string() : parsed.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidForms,
    ::testing::Values(
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0c8", kId},
        UuidCase{"67E55044-10B1-426F-9247-BB680E5FE0C8", kId},
        UuidCase{"67e5504410b1426f9247bb680e5fe0c8", kId},
        UuidCase{"{67e55044-10b1-426f-9247-bb680e5fe0c8}", kId},
        UuidCase{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", kId},
        UuidCase{"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
        UuidCase{"67e55044", "invalid length: expected 32, 36, 38 or 45 characters, found 8"},
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0cg",
                 "invalid character: expected a hexadecimal digit, found `g` at 36"},
        UuidCase{"67e55044x10b1-426f-9247-bb680e5fe0c8",
                 "invalid group separator: expected `-`, found `x` at 9"},
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0-8",
                 "invalid character: expected a hexadecimal digit, found `-` at 35"},
        UuidCase{"(67e55044-10b1-426f-9247-bb680e5fe0c8}",
                 "invalid character: expected `{`, found `(` at 1"},
        UuidCase{"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8",
                 "invalid prefix: expected `urn:uuid:`"},
        UuidCase{"67e5504410b1426f9247bb680e5fe0\xc3\xa9",
                 "invalid character: expected a hexadecimal digit, found byte 0xc3 at 31"}));

// ---- decoding ----

struct DecodeCase {
    const char* name;
    std::string body;
    const char* expected;  // the error text, or "" on success
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ErrorTextWithPosition) {
    const auto request = decode_request(GetParam().body);
    EXPECT_EQ(request ? std::string() : request.error().to_string(), GetParam().expected);
}

const std::string kGood =
    std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","method":"image-distribute-status"})";

const std::string kBom = "\xEF\xBB\xBF";
constexpr const char* kBomError =
    "syntax error while parsing value - invalid literal; last read: byte-order mark at line 1 "
    "column 1";

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"object", kGood, ""},
        DecodeCase{"surrounding_whitespace", " \n" + kGood + "\t\n", ""},
        DecodeCase{"array_form",
                   std::string(R"(["2.0",")") + kId + R"(","image-distribute-status",null])", ""},
        DecodeCase{"unknown_keys_ignored",
                   std::string(R"({"x":[1,{"y":2}],"jsonrpc":"1.0","id":")") + kId +
                       R"(","method":"m","extra":null})",
                   ""},
        DecodeCase{"empty_object", "{}", "missing field `jsonrpc` at line 1 column 2"},
        DecodeCase{"missing_method", std::string(R"({"jsonrpc":"2.0","id":")") + kId + "\"\n}",
                   "missing field `method` at line 2 column 1"},
        DecodeCase{
            "duplicate_method",
            std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","method":"a","method":"b"})",
            "duplicate field `method` at line 1 column 82"},
        DecodeCase{"numeric_id", R"({"jsonrpc":"2.0","id":7,"method":"m"})",
                   "invalid type: integer `7`, expected a UUID string at line 1 column 23"},
        DecodeCase{"null_id", R"({"jsonrpc":"2.0","id":null,"method":"m"})",
                   "invalid type: null, expected a UUID string at line 1 column 26"},
        // A number ends where the reader met the byte after it; a container
        // where it closes; spaces and new lines in between count as they are.
        DecodeCase{"numeric_id_then_space", "{\"jsonrpc\":\"2.0\",\n \"id\":1e5 ,\"method\":\"m\"}",
                   "invalid type: floating point `100000`, expected a UUID string at line 2 "
                   "column 9"},
        DecodeCase{"map_id", R"({"jsonrpc":"2.0","id":{"a":[1,"}"]},"method":"m"})",
                   "invalid type: map, expected a UUID string at line 1 column 35"},
        DecodeCase{"literal_id", R"({"jsonrpc":"2.0","id":false,"method":"m"})",
                   "invalid type: boolean `false`, expected a UUID string at line 1 column 27"},
        DecodeCase{"password_in_a_scalar_body", R"("http://u:s3cret@h/")",
                   "invalid type: string \"http://u:***@h/\", expected struct JsonRpcRequest at "
                   "line 1 column 20"},
        DecodeCase{"bad_uuid", R"({"jsonrpc":"2.0","id":"abc","method":"m"})",
                   "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, "
                   "found 3 at line 1 column 27"},
        DecodeCase{"method_not_string",
                   std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","method":1})",
                   "invalid type: integer `1`, expected a string at line 1 column 71"},
        DecodeCase{"short_array", R"(["2.0"])",
                   "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 "
                   "column 7"},
        DecodeCase{"long_array", std::string(R"(["2.0",")") + kId + R"(","m",null,1])",
                   "invalid length 5, expected fewer elements in array at line 1 column 57"},
        DecodeCase{"scalar", "\"x\"",
                   "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
        DecodeCase{"batch", "[" + kGood + "]",
                   "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 "
                   "column 98"},
        // A byte-order mark is not whitespace, whatever follows it; these
        // bodies once crashed the structure scan behind the reader.
        DecodeCase{"mark_before_valid", kBom + kGood, kBomError},
        DecodeCase{"mark_before_duplicate_key", kBom + R"({"jsonrpc":"2.0","jsonrpc":"2.0"})",
                   kBomError},
        DecodeCase{"mark_before_numeric_id", kBom + R"({"jsonrpc":"2.0","id":7,"method":"m"})",
                   kBomError},
        DecodeCase{"mark_before_array", kBom + std::string(R"(["2.0",")") + kId + R"(","m",null])",
                   kBomError},
        DecodeCase{"mark_before_short_array", kBom + "[1]", kBomError},
        DecodeCase{"mark_alone", kBom, kBomError},
        DecodeCase{"space_then_mark", " " + kBom + kGood,
                   "syntax error while parsing value - invalid literal; last read: ' \xEF' at "
                   "line 1 column 2"}));

TEST(DecodeFailures, ReaderErrorsCarryAPosition) {
    const std::vector<std::string> bodies{"", "   ", kGood + kGood, kGood + " x", "{\"a\":"};
    for (const auto& body : bodies) {
        const auto request = decode_request(body);
        ASSERT_FALSE(request) << body;
        EXPECT_TRUE(request.error().to_string().find(" at line ") != std::string::npos)
            << request.error().to_string();
    }
}

TEST(DecodeParams, NullParamsAreNone) {
    const auto request = decode_request(std::string(R"({"jsonrpc":"2.0","id":")") + kId +
                                        R"(","method":"m","params":null})");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->params.has_value());
}

// ---- encoding ----

TEST(Encode, KeyOrderAndAbsentKeys) {
    const Uuid id = *parse_uuid(kId);
    EXPECT_EQ(*encode_response(JsonRpcResponse::failure(std::nullopt, {-32700, "Parse error"})),
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})");
    nlohmann::json result = {{"data", {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}}, {"code", 1}};
    EXPECT_EQ(*encode_response(JsonRpcResponse::success(id, std::move(result))),
              std::string(R"({"jsonrpc":"2.0","id":")") + kId +
                  R"(","result":{"code":1,"data":{"alpha":{"a":1,"b":2},"zeta":1}}})");
}

TEST(Encode, TextThatIsNotUtf8IsAnError) {
    const Uuid id = *parse_uuid(kId);
    EXPECT_FALSE(encode_response(JsonRpcResponse::success(id, nlohmann::json("\xff"))));
}

// ---- routing ----

class Dispatch : public ::testing::Test {
  protected:
    Dispatch() { test::GlobalLog::instance(); }

    std::string answer(const std::string& method, const std::string& params, const char* id = kId) {
        std::string body =
            std::string(R"({"jsonrpc":"2.0","id":")") + id + R"(","method":")" + method + "\"";
        if (!params.empty()) body += R"(,"params":)" + params;
        body += "}";
        const auto request = decode_request(body);
        EXPECT_TRUE(request) << body;
        auto encoded = encode_response(dispatch(*request, context_));
        return encoded ? *encoded : encoded.error();
    }

    static std::string error(std::int32_t code, const std::string& message) {
        return std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","error":{"code":)" +
               std::to_string(code) + R"(,"message":)" + nlohmann::json(message).dump() + "}}";
    }
    static std::string result(const std::string& value) {
        return std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","result":)" + value + "}";
    }

    boost::asio::io_context io_;
    BlockingPool blocking_{1};
    std::shared_ptr<JobRegistry> registry_ = std::make_shared<JobRegistry>();
    RequestContext context_{std::make_shared<const JobServices>(JobServices{
                                .registry = registry_,
                                .publish = make_publish_queue().first,
                                .spool = Spool{"/nonexistent/spool", 0},
                                .executor = io_.get_executor(),
                                .blocking = BlockingExecutor(blocking_),
                                .stream_options = {},
                                .images = nullptr,
                                .progress_interval = {},
                            }),
                            PublisherOptions{}};
};

TEST_F(Dispatch, UnknownMethodsEchoTheId) {
    for (const char* method : {"IMAGE-FETCH", "image-fetch ", "", "image-distribute-statu"}) {
        EXPECT_EQ(answer(method, ""), error(-32601, "Method not found")) << method;
    }
    EXPECT_GE(test::GlobalLog::instance().count("unknown method: IMAGE-FETCH"), 1u);
}

TEST_F(Dispatch, StatusIgnoresParamsAndListsRowsWithSortedKeys) {
    EXPECT_EQ(answer("image-distribute-status", R"({"bogus":[1,2)"
                                                "]}"),
              result(R"({"code":1,"data":{"jobs":[]}})"));
    ASSERT_TRUE(registry_->create_job("b-job", 7, 100));
    ASSERT_TRUE(registry_->create_job("a-job", 8, 50));
    const std::string text = answer("image-distribute-status", "");
    const auto rows = nlohmann::json::parse(text)["result"]["data"]["jobs"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["rpc_id"], "a-job");
    const std::string first = rows[0].dump();
    EXPECT_EQ(
        first.substr(0, first.find("\"started_at\"")),
        R"({"download":{"bytes_done":0,"bytes_total":50},"job_epoch":8,"pools":{},"rpc_id":"a-job",)");
    EXPECT_NE(text.find(R"("state":"fetching"})"), std::string::npos);
}

struct MethodCase {
    const char* name;
    const char* method;
    const char* params;
    std::int32_t code;
    const char* message;
};

class MethodErrors : public Dispatch, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MethodErrors, AnsweredWithCodeAndMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(answer(c.method, c.params), error(c.code, c.message));
    EXPECT_EQ(registry_->job_count(), 0u);
}

const std::string kSha(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, MethodErrors,
    ::testing::Values(
        MethodCase{"fetch_without_params", "image-fetch", "", -32602, "missing field `job_epoch`"},
        MethodCase{
            "fetch_size_zero", "image-fetch",
            R"({"job_epoch":1,"image":{"url":"http://h/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":0}})",
            -32602, "image.size: Validation error: range [{\"min\": 1, \"value\": 0}]"},
        MethodCase{
            "fetch_other_scheme", "image-fetch",
            R"({"job_epoch":1,"image":{"url":"ftp://h/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":1}})",
            -47010, "Invalid image url: scheme must be http(s)"},
        MethodCase{
            "fetch_upper_case_scheme", "image-fetch",
            R"([1,["HTTP://h/i","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",1]])",
            -47010, "Invalid image url: scheme must be http(s)"},
        MethodCase{"distribute_port_zero", "image-distribute",
                   R"({"rpc_id":"x","target":{"pool":"p","host":"h","port":0,"timeout_sec":1}})",
                   -32602, "target.port: Validation error: range [{\"min\": 1, \"value\": 0}]"},
        MethodCase{
            "distribute_port_too_big", "image-distribute",
            R"({"rpc_id":"x","target":{"pool":"p","host":"h","port":70000,"timeout_sec":1}})",
            -32602, "invalid value: integer `70000`, expected u16"},
        MethodCase{"distribute_unknown_job", "image-distribute",
                   R"({"rpc_id":"x","target":{"pool":"p","host":"h","port":1,"timeout_sec":1}})",
                   -47002, "Job not found: x"},
        MethodCase{"finish_unknown_job", "image-distribute-finish", R"({"rpc_id":"x"})", -47002,
                   "Job not found: x"},
        MethodCase{"abort_unknown_job", "image-distribute-abort", R"(["nope"])", -47002,
                   "Job not found: nope"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Dispatch, DistributeBeforeReadyAndDuplicateFetch) {
    ASSERT_TRUE(registry_->create_job(kId, 1, 10));
    EXPECT_EQ(answer("image-distribute",
                     std::string(R"({"rpc_id":")") + kId +
                         R"(","target":{"pool":"p","host":"h","port":1,"timeout_sec":1}})"),
              error(-47004, std::string("Not ready: job ") + kId + " is fetching"));
    EXPECT_EQ(answer("image-distribute-finish", std::string(R"({"rpc_id":")") + kId + "\"}"),
              error(-47004, std::string("Not ready: job ") + kId + " is fetching"));
    EXPECT_EQ(answer("image-fetch", R"([1,["http://h/i",")" + kSha + R"(",1]])"),
              error(-47001, std::string("Job already exists: ") + kId));
    EXPECT_EQ(answer("image-distribute-abort", std::string(R"({"rpc_id":")") + kId + "\"}"),
              result(R"({"code":1,"data":{"aborting":true}})"));
}

TEST_F(Dispatch, ParamsLineMasksUrlPasswords) {
    answer("image-distribute-status", R"({"url":"https://u:secret@host/i.zfs","n":[1]})");
    EXPECT_GE(test::GlobalLog::instance().count(
                  R"(request params: {"url":"https://u:***@host/i.zfs","n":[1]})"),
              1u);
    answer("image-distribute-status", "null");
    EXPECT_GE(test::GlobalLog::instance().count("request params: "), 1u);
}

}  // namespace
}  // namespace quarn
