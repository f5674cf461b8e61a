/*
 * Turns JSON text into a Value tree plus the byte offsets of its top-level parts, and turns values
 * back into text. parse_document first refuses a leading byte-order mark and too deep nesting,
 * then runs nlohmann's SAX parser over TrackingIterator, which records the address of each byte
 * read. Builder reads that same address at each event to work out where keys and values end. dump
 * writes a value as JSON, while describe words it for error texts.
 */
#include "methods/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "quarn_observability/json_text.hpp"
#include "quarn_observability/settings.hpp"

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
// escapes included), for the depth scan that only looks at structure.
class StringTracker {
  public:
    // Must see each byte once and in order, as the answer depends on the state left by the bytes
    // before. The closing quote still counts as inside. In "a\"]" the backslash sets escaped_, so
    // the next quote does not end the string and the bracket is not taken for structure.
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
            // With a limit of 2, the text [[[ returns 2, the offset of the third bracket.
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only with depth above zero, so a stray closing bracket cannot wrap the
            // unsigned count; the parser is left to reject it.
            --depth;
        }
    }
    return std::nullopt;
}

// Reads the text for nlohmann's parser and keeps the address it last read,
// so that each event of the parse knows where its token ends.
class TrackingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // Copies carry the same `last`, so whichever copy the parser reads through updates the one
    // address.
    TrackingIterator(const char* at, const char** last) : at_(at), last_(last) {}

    // Only reading records the address. Advancing does not, so after a read and a step the address
    // is still that of the byte read, not of the next one.
    reference operator*() const {
        *last_ = at_;
        return *at_;
    }
    TrackingIterator& operator++() {
        ++at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++at_;
        return before;
    }
    bool operator==(const TrackingIterator& other) const noexcept { return at_ == other.at_; }

  private:
    const char* at_ = nullptr;
    const char** last_ = nullptr;
};

// Lets number_end tell a number's own last byte from the byte read after it.
bool is_number_byte(char c) noexcept {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// Builds a Value from nlohmann's SAX events, keeping duplicate keys, and
// the layout of its top-level container from where the reader was at each
// event: a string, a literal or a container has just been read to its last
// byte; a number is known to end only once the byte after it was read.
class Builder {
  public:
    using json = nlohmann::json;

    // `last` points to the reader's variable rather than holding a copy of the address, so each
    // event sees where the reader is by then.
    Builder(std::string_view text, const char* const* last) : base_(text.data()), last_(last) {}

    bool null() { return put(Value{nullptr}, last()); }
    bool boolean(bool v) { return put(Value{v}, last()); }
    bool number_integer(json::number_integer_t v) {
        return put(Value{std::int64_t{v}}, number_end());
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return put(Value{std::uint64_t{v}}, number_end());
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return put(Value{v}, number_end());
    }
    bool string(json::string_t& v) { return put(Value{std::move(v)}, last()); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        stack_.push_back(Value{Object{}});
        return true;
    }
    bool key(json::string_t& k) {
        // A stack of one means the key belongs to the top-level object; keys of nested objects are
        // not put in the layout.
        if (stack_.size() == 1) layout_.keys_.push_back(last());
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        stack_.push_back(Value{Array{}});
        return true;
    }
    bool end_array() { return close(); }
    // Returning false ends the parse; the kept text is later split up by from_reader_error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    Document take() { return Document{std::move(root_), std::move(layout_)}; }
    const std::string& error() const { return error_; }

  private:
    std::size_t last() const noexcept { return static_cast<std::size_t>(*last_ - base_); }
    // A number followed by the end of the text was read without a byte after it.
    std::size_t number_end() const noexcept {
        // In [12,3] the 12 is reported after the comma at offset 3 was read, so it ends at 2. In
        // the bare text 12 the last byte read is the digit at offset 1, which is the end itself.
        return is_number_byte(**last_) ? last() : last() - 1;
    }

    // A finished container goes through put like a scalar, and so lands in its parent or becomes
    // the root. It must be popped first, or put would add it to itself. close_ is set here for a
    // top-level container, as put sets it only for a scalar root.
    bool close() {
        const std::size_t end = last();
        Value done = std::move(stack_.back());
        stack_.pop_back();
        if (stack_.empty()) layout_.close_ = end;
        return put(std::move(done), end);
    }

    // For {"a":[1],"b":2} the layout gets key ends 3 and 11, value ends 7 and 13, and close 14.
    // The inner 1 is skipped because two containers are open when it arrives.
    bool put(Value v, std::size_t end) {
        if (stack_.empty()) {
            if (!std::holds_alternative<Object>(v.data) && !std::holds_alternative<Array>(v.data)) {
                layout_.close_ = end;
            }
            root_ = std::move(v);
            return true;
        }
        if (stack_.size() == 1) layout_.values_.push_back(end);
        if (auto* array = std::get_if<Array>(&stack_.back().data)) {
            array->push_back(std::move(v));
        } else {
            auto& object = std::get<Object>(stack_.back().data);
            // keys_ works as a stack: while a nested object is read, the outer key waits below the
            // inner ones, so the back belongs to the innermost open object. Appending without a
            // lookup is what keeps duplicate keys and their order.
            object.push_back(Member{std::move(keys_.back()), std::move(v)});
            keys_.pop_back();
        }
        return true;
    }

    const char* base_;
    const char* const* last_;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value root_;
    Layout layout_;
    std::string error_;
};

namespace {

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line
// 1, column 5: syntax error while ..."; keep the reason and the position.
ParseError from_reader_error(const std::string& what) {
    // The full text with position 0, 0 is the fallback when the wording does not match.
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

// Recurses once per nesting level, so the depth limit given to the parser also bounds the stack
// used here for parsed values.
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
                // Numbers end up here; fmt writes a double with the fewest digits that read back
                // as the same value.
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
    // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
    // character starts at byte 99, the cut moves from 100 to 99 and the whole character is left
    // out.
    std::size_t cut = kQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("\"{}...\"", text.substr(0, cut));
}

}  // namespace

std::string ParseError::to_string() const {
    return fmt::format("{} at line {} column {}", reason, line, column);
}

std::expected<Document, ParseError> parse_document(std::string_view text, std::size_t max_depth) {
    // The reader skips a leading mark that the positions would take for the
    // document's first byte; refuse it, as any other non-JSON byte.
    if (text.starts_with(kByteOrderMark)) {
        return std::unexpected(ParseError{
            "syntax error while parsing value - invalid literal; last read: byte-order mark", 1,
            1});
    }
    if (const auto at = too_deep_at(text, max_depth)) {
        const Position p = position_of(text, *at);
        // The reported column is one past the bracket: with a limit of 2, [[[ fails at offset 2,
        // which is column 3, and the error says column 4.
        return std::unexpected(ParseError{"recursion limit exceeded", p.line, p.column + 1});
    }
    const char* last = text.data();
    Builder builder(text, &last);
    // sax_parse is strict by default, so anything but whitespace after the first value fails the
    // parse, even though the builder already holds a root.
    const bool ok =
        nlohmann::json::sax_parse(TrackingIterator(text.data(), &last),
                                  TrackingIterator(text.data() + text.size(), &last), &builder);
    if (!ok) return std::unexpected(from_reader_error(builder.error()));
    return builder.take();
}

std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
    auto document = parse_document(text, max_depth);
    if (!document) return std::unexpected(std::move(document.error()));
    return std::move(document->value);
}

// Gives a failure found at a byte offset, such as one from the layout, the same line and column
// form as a parse error.
ParseError error_at(std::string_view text, std::size_t offset, std::string reason) {
    const Position p = position_of(text, offset);
    return ParseError{std::move(reason), p.line, p.column};
}

std::string dump(const Value& value) {
    std::string out;
    dump_to(out, value);
    return out;
}

// Containers are named without their contents and long strings are cut, so the text stays short
// however large the value is.
std::string describe(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return fmt::format("boolean `{}`", v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return fmt::format("string {}", quote_limited(v));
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
