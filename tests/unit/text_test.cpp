// Shared text helpers: the settings digit rule, UTF-8 checks, JSON strings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn_observability/json_text.hpp"
#include "quarn_observability/settings.hpp"

namespace quarn::obs {
namespace {

TEST(ParseDecimal, DigitRuleAndRange) {
    EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
    EXPECT_EQ(parse_decimal<std::uint16_t>("+007"), 7);
    EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_decimal<std::uint64_t>("99999999999999999999"), std::nullopt);
    for (const char* bad : {"", "+", "-0", " 1", "1 ", "1e3", "0x1", "١"}) {
        EXPECT_EQ(parse_decimal<std::uint64_t>(bad), std::nullopt) << bad;
    }
}

TEST(Utf8, ValidityAndLength) {
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                            "\xC3", "\xE2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
    }
    EXPECT_EQ(utf8_length("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

std::string json(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonString, EscapesAndStaysValid) {
    EXPECT_EQ(json("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json("\n\t\r\b\f"), R"("\n\t\r\b\f")");
    EXPECT_EQ(json(std::string_view("\x01\x1f\x7f\0", 4)), R"("\u0001\u001f\u007f\u0000")");
    EXPECT_EQ(json("\xC3\xA9"), "\"\xC3\xA9\"");
    EXPECT_EQ(json("a\xFF"
                   "b\xE2\x82"),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // Whatever the bytes, a strict parser takes the result back.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_TRUE(nlohmann::json::accept(json(all)));
}

}  // namespace
}  // namespace quarn::obs
