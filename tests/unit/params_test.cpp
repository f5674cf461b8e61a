// Decoding and validating the methods' parameter records.
#include <gtest/gtest.h>

#include "methods/params.hpp"

namespace quarn {
namespace {

// Takes JSON text through the three steps a parameter record passes: json::parse makes a value,
// decode_params turns it into a typed record, and validate_params checks the record's ranges and
// lengths. Each step has its own kind of error: parsing gives a reason with a position, decoding
// gives the first problem met, and validation lists all that it finds. Error texts are mostly
// compared in full, so a change of wording breaks these tests. This constant is a well-formed
// digest of 64 hex digits for the records that must pass.
const std::string kSha = std::string(64, 'a');

template <class Record>
std::expected<Record, std::string> decode(std::string_view text) {
    // The parsed value ends with this call, so the record and the error text must own whatever
    // they keep from it.
    const auto value = json::parse(text);
    // EXPECT and not ASSERT, because a fatal assertion returns void and would not compile in a
    // function with a result.
    EXPECT_TRUE(value.has_value()) << text;
    return decode_params<Record>(&*value);
}

// One row of the decoding table. The std::function hides the record type, so rows for different
// records fit in one list.
struct DecodeCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    std::function<std::string()> run;  // the error text, or "" on success
    const char* expected;
};

// Decoding is put off until the row's test runs; building the table only stores the text. The
// lambda keeps its own copy of that text.
template <class Record>
std::function<std::string()> error_of(std::string text) {
    return [text] {
        auto r = decode<Record>(text);
        return r ? std::string() : r.error();
    };
}

class DecodeErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeErrors, Text) {
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// A null record reads as one with no fields. A repeated key is an error only if the record knows
// it. Arrays are positional: too few elements name the expected count, too many are refused. A
// number of the right type but out of range is an "invalid value", such as 70000 for a u16 or -1
// for a u64, while 1.5 is an "invalid type". So is 18446744073709551616, one above the u64
// maximum, as the parser has already made it a floating point number.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeErrors,
    ::testing::Values(
        DecodeCase{"null_params_missing_first_field", error_of<FetchParams>("null"),
                   "missing field `job_epoch`"},
        DecodeCase{"empty_object", error_of<DistributeParams>("{}"), "missing field `rpc_id`"},
        DecodeCase{"missing_nested_field",
                   error_of<FetchParams>(R"({"job_epoch":1,"image":{"url":"u","sha256":"s"}})"),
                   "missing field `size`"},
        DecodeCase{"duplicate_known_key", error_of<FinishParams>(R"({"rpc_id":"a","rpc_id":"b"})"),
                   "duplicate field `rpc_id`"},
        DecodeCase{
            "duplicate_nested_key",
            error_of<DistributeParams>(
                R"({"rpc_id":"a","target":{"pool":"p","pool":"q","host":"h","port":1,"timeout_sec":1}})"),
            "duplicate field `pool`"},
        DecodeCase{"duplicate_unknown_key_ignored",
                   error_of<AbortParams>(R"({"x":1,"x":2,"rpc_id":"a"})"), ""},
        DecodeCase{"short_array", error_of<FetchParams>("[7]"),
                   "invalid length 1, expected struct FetchParams with 2 elements"},
        DecodeCase{"short_nested_array", error_of<FetchParams>(R"([7, ["u", "s"]])"),
                   "invalid length 2, expected struct ImageSpec with 3 elements"},
        DecodeCase{"long_array", error_of<FinishParams>(R"(["a","b"])"),
                   "invalid length 2, expected fewer elements in array"},
        DecodeCase{
            "port_out_of_range",
            error_of<DistributeParams>(
                R"({"rpc_id":"a","target":{"pool":"p","host":"h","port":70000,"timeout_sec":1}})"),
            "invalid value: integer `70000`, expected u16"},
        DecodeCase{"negative_epoch", error_of<FetchParams>(R"({"job_epoch":-1})"),
                   "invalid value: integer `-1`, expected u64"},
        DecodeCase{"fractional_epoch", error_of<FetchParams>(R"({"job_epoch":1.5})"),
                   "invalid type: floating point `1.5`, expected u64"},
        DecodeCase{
            "size_above_u64",
            error_of<FetchParams>(
                R"({"job_epoch":1,"image":{"url":"u","sha256":"s","size":18446744073709551616}})"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        DecodeCase{"string_for_number", error_of<FetchParams>(R"({"job_epoch":"7"})"),
                   "invalid type: string \"7\", expected u64"},
        DecodeCase{"number_for_string", error_of<FinishParams>(R"({"rpc_id":5})"),
                   "invalid type: integer `5`, expected a string"},
        DecodeCase{"null_for_string", error_of<FinishParams>(R"({"rpc_id":null})"),
                   "invalid type: null, expected a string"},
        DecodeCase{"params_string", error_of<FinishParams>(R"("abc")"),
                   "invalid type: string \"abc\", expected struct FinishParams"},
        DecodeCase{"params_bool", error_of<FinishParams>("true"),
                   "invalid type: boolean `true`, expected struct FinishParams"},
        DecodeCase{"nested_wrong_type", error_of<FetchParams>(R"({"job_epoch":1,"image":"x"})"),
                   "invalid type: string \"x\", expected struct ImageSpec"},
        DecodeCase{"nested_null", error_of<FetchParams>(R"({"job_epoch":1,"image":null})"),
                   "invalid type: null, expected struct ImageSpec"},
        DecodeCase{"rate_limit_wrong_type",
                   error_of<FetchParams>(R"({"job_epoch":1,"image":{"url":"u","sha256":"s",)"
                                         R"("size":1,"rate_limit":"fast"}})"),
                   "invalid type: string \"fast\", expected u64"},
        DecodeCase{"rate_limit_negative",
                   error_of<DistributeParams>(R"({"rpc_id":"a","target":{"pool":"p","host":"h",)"
                                              R"("port":1,"timeout_sec":1,"rate_limit":-5}})"),
                   "invalid value: integer `-5`, expected u64"},
        DecodeCase{"confirm_wrong_type",
                   error_of<DistributeParams>(R"({"rpc_id":"a","target":{"pool":"p","host":"h",)"
                                              R"("port":1,"timeout_sec":1,"confirm":"yes"}})"),
                   "invalid type: string \"yes\", expected a boolean"},
        DecodeCase{"confirm_number",
                   error_of<DistributeParams>(R"({"rpc_id":"a","target":{"pool":"p","host":"h",)"
                                              R"("port":1,"timeout_sec":1,"confirm":1}})"),
                   "invalid type: integer `1`, expected a boolean"},
        DecodeCase{"confirm_null_is_absent",
                   error_of<DistributeParams>(R"({"rpc_id":"a","target":{"pool":"p","host":"h",)"
                                              R"("port":1,"timeout_sec":1,"confirm":null}})"),
                   ""},
        DecodeCase{"confirm_not_in_arrays",
                   error_of<DistributeParams>(R"(["a", ["p", "h", 1, 1, true]])"),
                   "invalid length 5, expected fewer elements in array"},
        // The array forms are what they were: the optional field is not one of them.
        DecodeCase{"rate_limit_not_in_arrays", error_of<FetchParams>(R"([1, ["u", "s", 1, 100]])"),
                   "invalid length 4, expected fewer elements in array"},
        // Error texts reach the dispatcher and the log: a password in a URL
        // quoted there is masked.
        DecodeCase{"password_in_a_quoted_url",
                   error_of<FetchParams>(R"({"job_epoch":"http://u:s3cret@h/i.zfs"})"),
                   "invalid type: string \"http://u:***@h/i.zfs\", expected u64"},
        // Members are met in document order: the first bad one is reported.
        DecodeCase{"document_order", error_of<DistributeParams>(R"({"target":1,"rpc_id":2})"),
                   "invalid type: integer `1`, expected struct TargetSpec"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeParams, AbsentParamsReadAsEmptyObject) {
    // A null pointer stands for a request without params. It fails like {}, on the first required
    // field.
    const auto r = decode_params<FinishParams>(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `rpc_id`");
}

TEST(DecodeParams, ObjectAndArrayFormsAgree) {
    // Members may come in any order, and the unknown "extra" and "more" are skipped whatever they
    // hold.
    const auto object =
        decode<FetchParams>(R"({"image":{"size":3,"sha256":")" + kSha +
                            R"(","url":"http://h/i","extra":[1]},"job_epoch":7,"more":{}})");
    // The position gives the meaning: job_epoch then image, and inside the image url, sha256,
    // size. Reordering the fields would break callers that send arrays.
    const auto array = decode<FetchParams>(R"([7, ["http://h/i", ")" + kSha + R"(", 3]])");
    // Each level picks its form by itself, so an array may hold an object.
    const auto mixed =
        decode<FetchParams>(R"([7, {"url":"http://h/i","sha256":")" + kSha + R"(","size":3}])");
    ASSERT_TRUE(object) << object.error();
    ASSERT_TRUE(array) << array.error();
    ASSERT_TRUE(mixed) << mixed.error();
    const FetchParams expected{7, {"http://h/i", kSha, 3}};
    EXPECT_EQ(*object, expected);
    EXPECT_EQ(*array, expected);
    EXPECT_EQ(*mixed, expected);
    EXPECT_TRUE(validate_params(*array));
}

TEST(DecodeParams, RateLimitsAreOptional) {
    // Only the members, without braces, so that a case can put rate_limit before or after them or
    // leave it out.
    const std::string image = R"("url":"http://h/i","sha256":")" + kSha + R"(","size":3)";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> rate_limit;
    };
    // An explicit null reads the same as a missing member. The array form has no place for the
    // limit, so it leaves it unset.
    const Case cases[] = {
        {R"({"job_epoch":7,"image":{)" + image + "}}", std::nullopt},
        {R"({"job_epoch":7,"image":{)" + image + R"(,"rate_limit":null}})", std::nullopt},
        {R"({"job_epoch":7,"image":{"rate_limit":1048576,)" + image + "}}", 1048576},
        {R"([7, ["http://h/i", ")" + kSha + R"(", 3]])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = decode<FetchParams>(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->image.rate_limit, c.rate_limit) << c.text;
    }
    // The target has a limit of its own, decoded by the same rules as the image's.
    const auto target = decode<DistributeParams>(
        R"({"rpc_id":"j","target":{"pool":"p","host":"h","port":1,"timeout_sec":1,)"
        R"("rate_limit":2097152}})");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->target.rate_limit, 2097152u);
    // A missing confirm reads as false, so a caller has to ask for it.
    EXPECT_FALSE(target->target.confirm);
}

TEST(DecodeParams, ConfirmIsReadFromTheObjectForm) {
    // The target object is left open here, so each case can add confirm after or before the
    // required timeout_sec.
    const std::string head = R"({"rpc_id":"j","target":{"pool":"p","host":"h","port":1,)";
    for (const auto& [text, confirm] :
         {std::pair{head + R"("timeout_sec":1,"confirm":true}})", true},
          std::pair{head + R"("confirm":false,"timeout_sec":1}})", false}}) {
        const auto r = decode<DistributeParams>(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(r->target.confirm, confirm) << text;
    }
}

TEST(DecodeParams, FullRanges) {
    // Both numbers are the largest their fields hold, 65535 and 2^64 - 1. The second must stay an
    // integer all the way: passing through a double would round it up to 2^64. The target is an
    // array inside an object, the reverse of the mix tested above.
    const auto r =
        decode<DistributeParams>(R"({"rpc_id":"j","target":["p","h",65535,18446744073709551615]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target.port, 65535);
    EXPECT_EQ(r->target.timeout_sec, 18446744073709551615ull);
}

TEST(DecodeParams, HugeStringIsQuotedShortInErrors) {
    // 10 MiB in a field's place. The error quotes only the start of it, so the message stays under
    // 200 bytes however long the input is.
    const std::string huge(10 * 1024 * 1024, 'x');
    const auto r = decode<FinishParams>("\"" + huge + "\"");
    ASSERT_FALSE(r);
    EXPECT_LT(r.error().size(), 200u);
    EXPECT_TRUE(r.error().starts_with("invalid type: string \"xxx")) << r.error().substr(0, 50);
}

// The reason is compared by its prefix, which leaves the parser free to add detail after it.
struct JsonCase {
    const char* name;
    std::string text;
    const char* reason_prefix;
};

TEST(JsonParse, HostileInputIsAnErrorNotACrash) {
    // Without a depth limit, a parser that calls itself for each level could use up the stack on
    // 100000 of them. The brackets are never closed, yet the depth is what gets reported, so the
    // parser stops at the limit before it reaches the end of the text. The bytes 0xff and 0xfe
    // cannot occur in UTF-8.
    const JsonCase cases[] = {
        {"deep_arrays", std::string(100000, '['), "recursion limit exceeded"},
        {"deep_objects",
         [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
             return s;
         }(),
         "recursion limit exceeded"},
        {"invalid_utf8", "\"\xff\xfe\"", "syntax error"},
        {"trailing_data", "{} x", "syntax error"},
        {"empty", "", "syntax error"},
    };
    for (const auto& c : cases) {
        const auto r = json::parse(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().reason.starts_with(c.reason_prefix))
            << c.name << ": " << r.error().reason;
        // Lines count from 1, even for empty text.
        EXPECT_GE(r.error().line, 1u) << c.name;
    }
}

TEST(JsonParse, PositionAndNestingAtTheLimit) {
    // In the second line the word tru fills columns 8 to 10, so the fault is at column 11, the
    // space where the e is missing.
    const auto bad = json::parse("{\n  \"a\": tru }");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().line, 2u);
    EXPECT_TRUE(bad.error().to_string().ends_with(" at line 2 column 11"))
        << bad.error().to_string();
    // The limit is inclusive: exactly kMaxDepth open arrays still parse.
    const std::string at_limit =
        std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_TRUE(json::parse(at_limit));
    // Brackets inside strings do not count.
    EXPECT_TRUE(json::parse("\"" + std::string(1000, '[') + "\""));
}

TEST(JsonParse, KeepsDuplicatesAndOrderForDump) {
    // The value keeps both "b" members in their places. The decoder depends on this: if the parser
    // merged them, a duplicate field could not be reported. Only the outer spaces are lost in the
    // dump.
    const auto v = json::parse(R"( {"b":1,"a":[true,null,-2,1.5,"x\"y"],"b":2} )");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::dump(*v), R"({"b":1,"a":[true,null,-2,1.5,"x\"y"],"b":2})");
}

// ---- validation ----

FetchParams good_fetch() {
    // A record that passes every rule, so a test that spoils one field gets the error for that
    // field alone. The values go by position: job_epoch, then url, sha256 and size.
    return {1, {"http://h/i", kSha, 10}};
}
// The same for a target: pool, host, port and timeout_sec in order, with rate_limit and confirm
// left at their defaults.
DistributeParams good_distribute() {
    return {"job", {"p1", "h", 9000, 30}};
}

TEST(ValidateParams, SizeZeroIsOneRangeEntry) {
    auto p = good_fetch();
    p.image.size = 0;
    // The entry starts with the path of the field and shows both the bound and the value that
    // broke it.
    EXPECT_EQ(validate_params(p).error(),
              R"(image.size: Validation error: range [{"min": 1, "value": 0}])");
}

TEST(ValidateParams, ARateLimitOfZeroIsARangeEntry) {
    auto f = good_fetch();
    // 1 is the smallest limit that passes. Leaving the limit unset passes as well, so 0 is not a
    // way to say "no limit".
    f.image.rate_limit = 1;
    EXPECT_TRUE(validate_params(f));
    f.image.rate_limit = 0;
    EXPECT_EQ(validate_params(f).error(),
              R"(image.rate_limit: Validation error: range [{"min": 1, "value": 0}])");
    auto d = good_distribute();
    d.target.rate_limit = 0;
    EXPECT_EQ(validate_params(d).error(),
              R"(target.rate_limit: Validation error: range [{"min": 1, "value": 0}])");
}

TEST(ValidateParams, Sha256IsSixtyFourHexBytes) {
    auto p = good_fetch();
    // Capital hex digits are accepted too.
    p.image.sha256 = std::string(64, 'F');
    EXPECT_TRUE(validate_params(p));
    // One digit short, the right length with a letter beyond f, one digit too many, and 32 + 16 +
    // 16 = 64 bytes of which half are not ASCII. The last shows that a length of 64 is not enough
    // by itself.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a'),
          std::string(32, 'a') + std::string(16, '\xc3') + std::string(16, '\xa9')}) {
        p.image.sha256 = bad;
        const auto r = validate_params(p);
        ASSERT_FALSE(r);
        // Only the start is compared; how the bad value is quoted, above all the bytes that are
        // not text, is left open.
        EXPECT_TRUE(r.error().starts_with(
            "image.sha256: Validation error: sha256 must be 64 hex chars [{\"value\": "))
            << r.error();
    }
}

TEST(ValidateParams, LengthCountsCharacters) {
    auto p = good_distribute();
    p.target.pool = "\xc3\xa9";  // one character, two bytes
    EXPECT_TRUE(validate_params(p));
    // The pool set above stays in place, so an error naming rpc_id alone shows that the pool
    // passed.
    p.rpc_id = "";
    EXPECT_EQ(validate_params(p).error(),
              R"(rpc_id: Validation error: length [{"min": 1, "value": ""}])");
}

TEST(ValidateParams, EntriesPerTopLevelFieldOnNewLines) {
    // Three fields are bad, and all are reported, unlike decoding, which stops at the first.
    // Entries are grouped by top-level field: a newline parts rpc_id from target, but the two
    // entries within target follow each other with nothing between them. The timeout of 30 is
    // valid and adds none.
    DistributeParams p{"", {"", "h", 0, 30}};
    EXPECT_EQ(validate_params(p).error(),
              "rpc_id: Validation error: length [{\"min\": 1, \"value\": \"\"}]\n"
              "target.pool: Validation error: length [{\"min\": 1, \"value\": \"\"}]"
              "target.port: Validation error: range [{\"min\": 1, \"value\": 0}]");
}

TEST(ValidateParams, EveryRuleOfEveryRecord) {
    EXPECT_TRUE(validate_params(good_fetch()));
    EXPECT_TRUE(validate_params(good_distribute()));
    EXPECT_TRUE(validate_params(FinishParams{"j"}));
    // An empty rpc_id is refused in the finish and abort records too, not just when distributing.
    EXPECT_FALSE(validate_params(FinishParams{""}));
    EXPECT_FALSE(validate_params(AbortParams{""}));
    auto f = good_fetch();
    f.image.url = "";
    EXPECT_TRUE(validate_params(f).error().starts_with("image.url: Validation error: length"));
    auto d = good_distribute();
    d.target.host = "";
    // A timeout of 0 is out of range rather than meaning no timeout. Its entry follows the host's,
    // in the order of the fields.
    d.target.timeout_sec = 0;
    EXPECT_EQ(validate_params(d).error(),
              "target.host: Validation error: length [{\"min\": 1, \"value\": \"\"}]"
              "target.timeout_sec: Validation error: range [{\"min\": 1, \"value\": 0}]");
}

}  // namespace
}  // namespace quarn
