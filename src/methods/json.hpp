#pragma once
// A JSON document as the dispatcher sent it: object members stay in document
// order and repeated keys are kept, so decoding can refuse duplicates instead
// of silently keeping one of them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Value {
    // Non-negative integers arrive as uint64, negative ones as int64; numbers
    // beyond 64 bits or with a fraction or exponent as double.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        data;

    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(data); }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&data);
    }
};

struct Member {
    std::string key;
    Value value;
};

struct ParseError {
    std::string reason;
    std::size_t line = 0;
    std::size_t column = 0;

    /// "{reason} at line {line} column {column}"
    std::string to_string() const;
};

/// Deeper documents are refused before anything is built.
inline constexpr std::size_t kMaxDepth = 128;

/// Where the parts of a document's top-level container end, as offsets of
/// their last byte, taken as the document is parsed, so that checks made
/// after parsing can point at the fault. An object has a key and a value end
/// per member, an array a value end per element. Every accessor is checked: a
/// part the parse did not reach points at the closing bracket (a scalar
/// document's last byte).
class Layout {
  public:
    std::size_t key_end(std::size_t member) const noexcept { return at(keys_, member); }
    std::size_t value_end(std::size_t part) const noexcept { return at(values_, part); }
    std::size_t close() const noexcept { return close_; }

  private:
    friend class Builder;
    std::size_t at(const std::vector<std::size_t>& ends, std::size_t i) const noexcept {
        return i < ends.size() ? ends[i] : close_;
    }
    std::vector<std::size_t> keys_;
    std::vector<std::size_t> values_;
    std::size_t close_ = 0;
};

/// A parsed document with the layout of its top-level container.
struct Document {
    Value value;
    Layout layout;
};

/// Parses exactly one JSON value, with only whitespace around it. A leading
/// byte-order mark is not whitespace: such a text is refused. Deeper
/// documents are refused before anything is built.
std::expected<Document, ParseError> parse_document(std::string_view text,
                                                   std::size_t max_depth = kMaxDepth);
std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

/// The error `reason` at the byte `offset` of `text`.
ParseError error_at(std::string_view text, std::size_t offset, std::string reason);

/// Compact JSON text; object members in document order.
std::string dump(const Value& value);

/// The value's kind and, for scalars, the value itself, for error texts:
/// `integer `5``, `string "abc"`, `map`, `sequence`, `null` ...
std::string describe(const Value& value);

}  // namespace quarn::json
