/*
 * Checks how a single log record is turned into text and which records a filter lets through. A
 * helper builds a record with a fixed time, level, target and message, and the tests add fields or
 * a span before handing it to the JSON, compact or pretty formatter, which appends to a string.
 * The results are compared whole where the layout is fixed and by fragments where a line number or
 * colour may vary. The filter is tested apart from the formatters, with a table of directives and
 * the numeric gate derived from them. The tests share no mutable state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "filter.hpp"
#include "format.hpp"

namespace quarn::obs {
namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar parts, with no time zone involved. The clock parts are
// simply added to the start of the day, so an hour of 24 would roll over to midnight of the next
// day.
sys_time<microseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// source_location::current() is evaluated in this body, so every record carries this helper's file
// and line and not the caller's. The view only refers to the fields and the span, so the caller
// must keep both alive until the record has been formatted.
RecordView record(std::span<const Field> fields = {}, const SpanData* span = nullptr) {
    return RecordView{Level::Warn,
                      "quarn_pellofin::job",
                      "disk \"full\"",
                      fields,
                      std::source_location::current(),
                      at(2024, 5, 17, 3, 4, 5, 60),
                      span,
                      "ThreadId(7)"};
}

TEST(LogJson, ExactBytesAndKeyOrder) {
    const Field fields[] = {{"error", std::string_view("no space")},
                            {"bytes", std::uint64_t{18446744073709551615ull}},
                            {"delta", std::int64_t{-3}},
                            {"ok", true}};
    // The span fields are given as rpc_id, method but expected as method, rpc_id with the span's
    // name last. The record's own fields, in contrast, keep the order of the array.
    const auto span = make_span("job", {{"rpc_id", "abc"}, {"method", "image-fetch"}});
    std::string line;
    auto r = record(fields, span.get());
    format_json(line, r);
    // The delimiter x is needed because the text contains a closing parenthesis followed by a
    // quote, in ThreadId(7)", which would end a plain raw string. Braces are doubled for fmt, and
    // file and line are taken from the record so that moving the helper does not break the test.
    const std::string expected = fmt::format(
        R"x({{"timestamp":"2024-05-17T03:04:05.000060Z","level":"WARN","message":"disk \"full\"",)x"
        R"x("error":"no space","bytes":18446744073709551615,"delta":-3,"ok":true,)x"
        R"x("target":"quarn_pellofin::job","filename":"{}","line_number":{},)x"
        R"x("span":{{"method":"image-fetch","rpc_id":"abc","name":"job"}},"threadId":"ThreadId(7)"}})x"
        "\n",
        r.location.file_name(), r.location.line());
    EXPECT_EQ(line, expected);
}

// Without a span the key is left out altogether, not written as null or {}. The ending also pins
// threadId as the last key and a single newline as the end of the record.
TEST(LogJson, NoSpanKeyOutsideASpan) {
    std::string line;
    format_json(line, record());
    EXPECT_EQ(line.find("\"span\""), std::string::npos);
    EXPECT_NE(line.find(R"("line_number":)"), std::string::npos);
    EXPECT_TRUE(line.ends_with("\"threadId\":\"ThreadId(7)\"}\n"));
}

// The expected name starts at tests/, so log lines do not depend on the directory the tree was
// built in.
TEST(LogJson, FilenameIsRelativeToTheTree) {
    std::string line;
    format_json(line, record());
    EXPECT_NE(line.find(R"("filename":"tests/unit/log_format_test.cpp")"), std::string::npos)
        << line;
}

// The last microsecond of 1999 must not be rounded up into 2000. The two file names belong to
// instants one microsecond apart, on either side of midnight after a leap day, so the name follows
// the UTC date exactly.
TEST(LogTimestamp, MicrosecondsAndDayNames) {
    std::string ts;
    append_timestamp(ts, at(1999, 12, 31, 23, 59, 59, 999999));
    EXPECT_EQ(ts, "1999-12-31T23:59:59.999999Z");
    EXPECT_EQ(daily_file_name(at(2024, 2, 29, 23, 59, 59, 999999)), "2024-02-29.log");
    EXPECT_EQ(daily_file_name(at(2024, 3, 1, 0, 0, 0, 0)), "2024-03-01.log");
}

// In the text formats the quotes in the message stay as they are, unlike in JSON. With colour on,
// only the presence of an escape sequence is checked, so the choice of colours can change freely.
TEST(LogText, CompactHasNoEscapesWithoutColour) {
    const Field fields[] = {{"error", std::string_view("e")}};
    std::string plain;
    format_compact(plain, record(fields), false);
    EXPECT_EQ(plain,
              "2024-05-17T03:04:05.000060Z  WARN quarn_pellofin::job: disk \"full\" error=e\n");
    std::string coloured;
    format_compact(coloured, record(fields), true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// The search for the source line stops at the colon, so the line number is left open. The pretty
// layout shows no thread id, which the last check pins.
TEST(LogText, PrettyShowsSourceAndSpan) {
    const auto span = make_span("request", {{"rpc_id", "r1"}});
    std::string text;
    format_pretty(text, record({}, span.get()), false);
    EXPECT_NE(text.find("quarn_pellofin::job: disk \"full\"\n"), std::string::npos);
    EXPECT_NE(text.find("    at tests/unit/log_format_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("    in request with rpc_id: r1\n"), std::string::npos);
    EXPECT_EQ(text.find("ThreadId"), std::string::npos);
}

// Whatever the dispatcher or a server sends, a text record stays one line and
// carries no escape sequence but the formatter's own colours.
TEST(LogText, ControlCharactersAreEscapedInBothFormats) {
    const std::string hostile = "x\nFORGED \x1b[31mred\r\tend\x7f\x01";
    const std::string shown = R"(x\nFORGED \u{1b}[31mred\r\tend\u{7f}\u{1})";
    const Field fields[] = {{"method", std::string_view(hostile)}};
    const auto span = make_span("request", {{"method", hostile}});
    // The same text is put in all three places where outside input can reach a record: the field
    // above, the span, and the message set on the next line.
    RecordView r = record(fields, span.get());
    r.message = hostile;
    for (const bool colour : {false, true}) {
        std::string compact;
        format_compact(compact, r, colour);
        // The compact format must hold just its closing newline. The pretty format spans several
        // lines by design, so for it the loop below looks for the forged line start instead.
        EXPECT_EQ(std::ranges::count(compact, '\n'), 1) << compact;
        std::string pretty;
        format_pretty(pretty, r, colour);
        for (const std::string& text : {compact, pretty}) {
            EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
            EXPECT_EQ(text.find("\x1b[31mred"), std::string::npos) << text;
            EXPECT_EQ(text.find('\r'), std::string::npos) << text;
            EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
        }
        // Message, field value and span value, each once.
        std::size_t seen = 0;
        for (auto at = compact.find(shown); at != std::string::npos;
             at = compact.find(shown, at + 1)) {
            ++seen;
        }
        EXPECT_EQ(seen, 3u) << compact;
        // With colour on, the formatter adds escape sequences of its own, so a complete absence of
        // the escape character can be demanded only with colour off.
        if (!colour) {
            EXPECT_EQ(compact.find('\x1b'), std::string::npos) << compact;
        }
    }
}

struct FilterCase {
    const char* directives;
    Level level;
    const char* target;
    bool passes;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, Decides) {
    const auto& c = GetParam();
    // Directives that do not parse fall back to the info filter here, which is what the rows with
    // unparsable text rely on.
    const Filter filter = Filter::parse(c.directives).value_or(Filter::info());
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << c.directives << " " << level_name(c.level) << " " << c.target;
    // The gate is a lower bound: a record that passes must never lie below it, or a quick check
    // against the gate would lose it. The reverse is not required, because one verbose target
    // lowers the gate for the others too.
    if (c.passes) {
        EXPECT_GE(static_cast<std::uint8_t>(c.level), filter.gate());
    }
}

// The most specific matching target decides: with quarn_pellofin=debug and
// quarn_pellofin::amqp=error, a warning from quarn_pellofin::amqp::consumer is refused although
// the shorter prefix would allow it. A target that matches no directive is refused even at error
// level when no bare level is given. Level names ignore case, and spaces around directives are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilter,
    ::testing::Values(
        FilterCase{"info", Level::Info, "x", true}, FilterCase{"info", Level::Debug, "x", false},
        FilterCase{"WARN", Level::Info, "x", false}, FilterCase{"warn", Level::Error, "x", true},
        FilterCase{"trace", Level::Trace, "x", true}, FilterCase{"off", Level::Error, "x", false},
        FilterCase{"warn,quarn_pellofin::job=debug", Level::Debug, "quarn_pellofin::job::fetch",
                   true},
        FilterCase{"warn,quarn_pellofin::job=debug", Level::Info, "quarn_pellofin::registry",
                   false},
        FilterCase{"quarn_pellofin=debug,quarn_pellofin::amqp=error", Level::Warn,
                   "quarn_pellofin::amqp::consumer", false},
        FilterCase{"quarn_pellofin=debug,quarn_pellofin::amqp=error", Level::Debug,
                   "quarn_pellofin::job", true},
        FilterCase{"quarn_pellofin=debug", Level::Error, "other", false},
        FilterCase{" debug , panic=error ", Level::Debug, "x", true},
        // Unparsable directives give "info".
        FilterCase{"verbose", Level::Info, "x", true},
        FilterCase{"verbose", Level::Debug, "x", false},
        FilterCase{"a=b", Level::Debug, "a", false}, FilterCase{"", Level::Info, "x", true},
        FilterCase{"=debug", Level::Debug, "x", false}));

// The gate is the lowest level that any directive lets through, so "warn,a=trace" gives 0 for
// trace although most targets stop at warn. The arrow dereferences the optional unchecked, so
// these directives have to parse, whereas a lone comma must give no filter.
TEST(LogFilterGate, IsTheMostVerboseDirective) {
    EXPECT_EQ(Filter::parse("warn,a=trace")->gate(), 0);
    EXPECT_EQ(Filter::parse("error")->gate(), 4);
    EXPECT_EQ(Filter::parse("off")->gate(), Filter::kOff);
    EXPECT_FALSE(Filter::parse(",").has_value());
}

}  // namespace
}  // namespace quarn::obs
