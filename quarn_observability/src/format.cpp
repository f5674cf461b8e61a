/*
 * Renders one log record as a JSON line, a compact line or an indented block of text. The three
 * formatters append to the caller's string and share the timestamp, level and value helpers, so a
 * record carries the same time and level name in each form. Messages and text values go through
 * the escapers of json_text.hpp, the JSON one or the plain-text one according to the output. The
 * only state kept between calls is the numbering of threads.
 */
#include "format.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "quarn_observability/json_text.hpp"

namespace quarn::obs {

namespace {

using std::chrono::system_clock;

// Collects digits from the lowest up, then copies them out backwards: 7 with width 2 is stored as
// "70" and appended as "07". The value must not be negative, since each remainder is added to '0'.
// The buffer fits the 19 digits of the largest long long, and the width must not exceed its 20
// places. A value longer than the width is written in full.
void append_digits(std::string& out, long long value, int width) {
    char buf[20];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || n < width);
    while (n > 0) out += buf[--n];
}

void append_date(std::string& out, const std::chrono::year_month_day& ymd) {
    append_digits(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

void append_json_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                append_json_string(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isfinite(v)) {
                    fmt::format_to(std::back_inserter(out), "{}", v);
                } else {
                    // JSON has no literal for NaN or infinity, so these go out as strings such as
                    // "nan" to keep the line parseable.
                    append_json_string(out, fmt::format("{}", v));
                }
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

// Only text needs escaping here; numbers and booleans cannot format to control characters.
void append_text_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                append_escaped_text(out, v);
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    // Reached only by a value outside the enum, which then gets no colour.
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Writes `text` wrapped in `style` when colour is on.
void styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
}

void append_level(std::string& out, Level level, bool colour) {
    const std::string_view name = level_name(level);
    if (colour) out += level_colour(level);
    // Right-aligns the name in five columns, so INFO gets one leading space and ERROR none. The
    // subtraction is unsigned: a name longer than five letters would wrap to a huge count.
    out.append(5 - name.size(), ' ');
    out += name;
    if (colour) out += kReset;
}

void append_head(std::string& out, const RecordView& r, bool colour) {
    std::string ts;
    append_timestamp(ts, r.time);
    styled(out, colour, kDim, ts);
    out += ' ';
    append_level(out, r.level, colour);
    out += ' ';
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    // A value outside the enum counts as the most severe level, and the name still fits the five
    // columns of append_level.
    return "ERROR";
}

void append_timestamp(std::string& out, system_clock::time_point time) {
    using namespace std::chrono;
    // Cutting to microseconds first makes the subseconds below a count from 0 to 999999, which
    // fits the six digits.
    const auto micros = time_point_cast<microseconds>(time);
    // Rounds down rather than towards zero, so the time of day stays between 0 and 24 hours even
    // before 1970. One and a half seconds after the epoch gives 1970-01-01T00:00:01.500000Z.
    const auto day = floor<days>(micros);
    append_date(out, year_month_day{day});
    const hh_mm_ss hms{micros - day};
    out += 'T';
    append_digits(out, hms.hours().count(), 2);
    out += ':';
    append_digits(out, hms.minutes().count(), 2);
    out += ':';
    append_digits(out, hms.seconds().count(), 2);
    out += '.';
    append_digits(out, hms.subseconds().count(), 6);
    out += 'Z';
}

// Uses the UTC day, like the timestamps. The zero-padded name, such as 1970-01-01.log, ends in
// "log", the ending that DailyFileSink counts towards its file limit.
std::string daily_file_name(system_clock::time_point time) {
    std::string name;
    append_date(name, std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)});
    name += ".log";
    return name;
}

void format_json(std::string& out, const RecordView& r) {
    out += "{\"timestamp\":\"";
    append_timestamp(out, r.time);
    out += "\",\"level\":\"";
    out += level_name(r.level);
    out += "\",\"message\":";
    append_json_string(out, r.message);
    for (const auto& field : r.fields) {
        // The record's own message already holds this key; a second one would make the object
        // ambiguous.
        if (field.name == "message") continue;
        out += ',';
        append_json_string(out, field.name);
        out += ':';
        append_json_value(out, field.value);
    }
    out += ",\"target\":";
    append_json_string(out, r.target);
    out += ",\"filename\":";
    append_json_string(out, r.location.file_name());
    out += ",\"line_number\":";
    fmt::format_to(std::back_inserter(out), "{}", r.location.line());
    if (r.span != nullptr) {
        out += ",\"span\":{";
        for (const auto& [key, value] : r.span->fields) {
            append_json_string(out, key);
            out += ':';
            append_json_string(out, value);
            // The comma can follow every field because the span's name always comes last, even
            // when there are no fields.
            out += ',';
        }
        out += "\"name\":";
        append_json_string(out, r.span->name);
        out += '}';
    }
    out += ",\"threadId\":";
    append_json_string(out, r.thread_id);
    // Control characters inside strings are escaped, so this newline is the record's only one and
    // a reader can split the output by line.
    out += "}\n";
}

void format_compact(std::string& out, const RecordView& r, bool colour) {
    append_head(out, r, colour);
    if (r.span != nullptr) {
        styled(out, colour, kBold, r.span->name);
        out += '{';
        bool first = true;
        for (const auto& [key, value] : r.span->fields) {
            if (!first) out += ' ';
            first = false;
            out += key;
            out += '=';
            append_escaped_text(out, value);
        }
        // A span named job with fields a=1 and b=2 reads "job{a=1 b=2}: "; without fields the
        // braces stay, empty.
        out += "}: ";
    }
    styled(out, colour, kDim, r.target);
    out += ": ";
    append_escaped_text(out, r.message);
    for (const auto& field : r.fields) {
        out += ' ';
        styled(out, colour, kItalic, field.name);
        out += '=';
        append_text_value(out, field.value);
    }
    out += '\n';
}

void format_pretty(std::string& out, const RecordView& r, bool colour) {
    out += "  ";
    append_head(out, r, colour);
    styled(out, colour, kBold, r.target);
    out += ": ";
    append_escaped_text(out, r.message);
    out += '\n';
    for (const auto& field : r.fields) {
        out += "    ";
        styled(out, colour, kItalic, field.name);
        out += ": ";
        append_text_value(out, field.value);
        out += '\n';
    }
    out += "    ";
    styled(out, colour, kDim, "at");
    fmt::format_to(std::back_inserter(out), " {}:{}\n", r.location.file_name(), r.location.line());
    if (r.span != nullptr) {
        out += "    ";
        styled(out, colour, kDim, "in");
        out += ' ';
        styled(out, colour, kBold, r.span->name);
        // The separator changes after the first field, giving "in job with a: 1, b: 2", and
        // nothing follows the name when there are no fields.
        const char* sep = " with ";
        for (const auto& [key, value] : r.span->fields) {
            out += sep;
            out += key;
            out += ": ";
            append_escaped_text(out, value);
            sep = ", ";
        }
        out += '\n';
    }
    // The blank line separates this record's block from the next.
    out += '\n';
}

// Each thread takes its number on its first call and keeps the formatted text, so later calls
// neither format nor allocate. Relaxed order is enough, as the numbers need only be unique. The
// view points into thread-local storage and must not be used after that thread ends.
std::string_view current_thread_id() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::string id =
        fmt::format("ThreadId({})", next.fetch_add(1, std::memory_order_relaxed));
    return id;
}

}  // namespace quarn::obs
