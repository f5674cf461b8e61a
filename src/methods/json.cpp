#include "methods/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "quarn_observability/json_text.hpp"
#include "quarn_observability/settings.hpp"
#include "transfer/url.hpp"

namespace quarn::json {

namespace {

struct Position {
    std::size_t line;
    std::size_t column;
};

Position position_of(std::string_view text, std::size_t offset) {
    Position p{1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}

// Tells which bytes of JSON text belong to a string literal (quotes and
// escapes included), for the scans that only look at structure.
class StringTracker {
  public:
    bool inside(char c) noexcept {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return true;
        }
        in_string_ = c == '"';
        return in_string_;
    }
    bool in_string() const noexcept { return in_string_; }

  private:
    bool in_string_ = false;
    bool escaped_ = false;
};

// Offset of the bracket that nests deeper than `limit`, ignoring brackets
// inside strings; checked before parsing so hostile nesting costs one scan.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    StringTracker strings;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (strings.inside(c)) continue;
        if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

// Offset of the last byte of the value starting at `i`, in valid JSON.
std::size_t value_end(std::string_view text, std::size_t i) {
    std::size_t depth = 0;
    StringTracker strings;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const bool was_in_string = strings.in_string();
        if (strings.inside(c)) {
            if (was_in_string && !strings.in_string() && depth == 0) return i;  // a string value
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return i - 1;  // a scalar that closes its container
            if (--depth == 0) return i;
        } else if (depth == 0 && (c == ',' || is_space(c))) {
            return i - 1;  // end of a scalar
        }
    }
    return text.size() - 1;
}

// Builds a Value from nlohmann's SAX events, keeping duplicate keys.
class Builder {
  public:
    using json = nlohmann::json;

    bool null() { return put(Value{nullptr}); }
    bool boolean(bool v) { return put(Value{v}); }
    bool number_integer(json::number_integer_t v) { return put(Value{std::int64_t{v}}); }
    bool number_unsigned(json::number_unsigned_t v) { return put(Value{std::uint64_t{v}}); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(Value{v}); }
    bool string(json::string_t& v) { return put(Value{std::move(v)}); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        stack_.push_back(Value{Object{}});
        return true;
    }
    bool key(json::string_t& k) {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        stack_.push_back(Value{Array{}});
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    Value take() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }

    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (auto* array = std::get_if<Array>(&stack_.back().data)) {
            array->push_back(std::move(v));
        } else {
            auto& object = std::get<Object>(stack_.back().data);
            object.push_back(Member{std::move(keys_.back()), std::move(v)});
            keys_.pop_back();
        }
        return true;
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value root_;
    std::string error_;
};

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line
// 1, column 5: syntax error while ..."; keep the reason and the position.
ParseError from_reader_error(const std::string& what) {
    ParseError error{what, 0, 0};
    const std::size_t at = what.find(" at line ");
    if (at == std::string::npos) return error;
    const char* p = what.data() + at + 9;
    const char* end = what.data() + what.size();
    auto [after_line, ec1] = std::from_chars(p, end, error.line);
    const std::string_view rest(after_line, static_cast<std::size_t>(end - after_line));
    if (ec1 == std::errc{} && rest.starts_with(", column ")) {
        auto [after_col, ec2] = std::from_chars(after_line + 9, end, error.column);
        if (ec2 == std::errc{} && end - after_col >= 2 && std::string_view(after_col, 2) == ": ") {
            error.reason.assign(after_col + 2, end);
        }
    }
    return error;
}

void dump_to(std::string& out, const Value& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string>) {
                obs::append_json_string(out, v);
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) out += ',';
                    dump_to(out, v[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Object>) {
                out += '{';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) out += ',';
                    obs::append_json_string(out, v[i].key);
                    out += ':';
                    dump_to(out, v[i].value);
                }
                out += '}';
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value.data);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Error texts quote at most this much of a string the dispatcher sent.
constexpr std::size_t kQuoteLimit = 100;

std::string quote_limited(std::string_view text) {
    if (text.size() <= kQuoteLimit) return fmt::format("\"{}\"", text);
    std::size_t cut = kQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("\"{}...\"", text.substr(0, cut));
}

}  // namespace

std::string ParseError::to_string() const {
    return fmt::format("{} at line {} column {}", reason, line, column);
}

std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
    // The reader skips a leading mark that the structure scans would take for
    // the document's first byte; refuse it, as any other non-JSON byte.
    if (text.starts_with(kByteOrderMark)) {
        return std::unexpected(ParseError{
            "syntax error while parsing value - invalid literal; last read: byte-order mark", 1,
            1});
    }
    if (const auto at = too_deep_at(text, max_depth)) {
        const Position p = position_of(text, *at);
        return std::unexpected(ParseError{"recursion limit exceeded", p.line, p.column + 1});
    }
    Builder builder;
    const bool ok = nlohmann::json::sax_parse(text, &builder);
    if (!ok) return std::unexpected(from_reader_error(builder.error()));
    return builder.take();
}

Layout layout_of(std::string_view text) {
    Layout layout;
    std::size_t i = skip_space(text, 0);
    if (i >= text.size()) return layout;
    const char open = text[i];
    if (open != '{' && open != '[') {
        layout.close_ = value_end(text, i);
        return layout;
    }
    const char close = open == '{' ? '}' : ']';
    i = skip_space(text, i + 1);
    while (i < text.size() && text[i] != close) {
        if (open == '{') {
            const std::size_t key_end = value_end(text, i);
            layout.keys_.push_back(key_end);
            i = skip_space(text, key_end + 1) + 1;  // past the colon
            i = skip_space(text, i);
        }
        const std::size_t end = value_end(text, i);
        layout.values_.push_back(end);
        i = skip_space(text, end + 1);
        if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
    }
    layout.close_ = std::min(i, text.size() - 1);
    return layout;
}

std::expected<Document, ParseError> parse_document(std::string_view text, std::size_t max_depth) {
    auto value = parse(text, max_depth);
    if (!value) return std::unexpected(std::move(value.error()));
    Layout layout = layout_of(text);
    std::size_t parts = 0;
    bool object = false;
    if (const auto* members = value->get_if<Object>()) {
        parts = members->size();
        object = true;
    } else if (const auto* elements = value->get_if<Array>()) {
        parts = elements->size();
    }
    if (!layout.counts(parts, object)) {
        return std::unexpected(error_at(text, 0, "structure scan disagrees with the parser"));
    }
    return Document{std::move(*value), std::move(layout)};
}

ParseError error_at(std::string_view text, std::size_t offset, std::string reason) {
    const Position p = position_of(text, offset);
    return ParseError{std::move(reason), p.line, p.column};
}

std::string dump(const Value& value) {
    std::string out;
    dump_to(out, value);
    return out;
}

std::string describe(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return fmt::format("boolean `{}`", v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Error texts reach the dispatcher and the log: a URL among
                // the values keeps its password to itself.
                return fmt::format("string {}", quote_limited(redact_url(v)));
            } else if constexpr (std::is_same_v<T, Array>) {
                return "sequence";
            } else if constexpr (std::is_same_v<T, Object>) {
                return "map";
            } else if constexpr (std::is_same_v<T, double>) {
                return fmt::format("floating point `{}`", v);
            } else {
                return fmt::format("integer `{}`", v);
            }
        },
        value.data);
}

}  // namespace quarn::json
