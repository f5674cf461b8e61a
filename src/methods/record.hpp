#pragma once
// The one decoder of the records the dispatcher sends, the request envelope
// and the methods' params alike: a JSON value maps onto a record described
// by its `RecordLayout`, as an object matched by key or as an array of the
// fields in order. A failure names the part of the container it lies in, so
// that the envelope can point at it in the text; the params' texts carry no
// position.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "methods/json.hpp"
#include "transfer/url.hpp"

namespace quarn::record {

using json::Value;
template <class T>
using Decoded = std::expected<T, std::string>;

/// Where in the container a failure lies.
struct Part {
    enum class Kind { Key, Value, Close };
    Kind kind = Kind::Close;
    std::size_t index = 0;
    friend bool operator==(const Part&, const Part&) = default;
};

struct Failure {
    std::string reason;
    Part at;
};

/// The value as error texts show it. They reach the dispatcher and the log:
/// a URL among the values keeps its password to itself.
inline std::string described(const Value& v) {
    if (const auto* text = v.get_if<std::string>()) return json::describe(Value{redact_url(*text)});
    return json::describe(v);
}

template <class Record, class T>
struct Field {
    std::string_view name;
    T Record::*member;
    /// May be left out of an object.
    bool optional = false;
    /// Has a place in the array form. Those that do come first.
    bool in_array = true;
};

/// Specialised for every record: `name`, `fields` (a tuple of Field), and
/// optionally `length_first` (an array's length is checked before its
/// elements, not after).
template <class Record>
struct RecordLayout;

// ---- scalar fields ----

inline Decoded<std::string> decode_field(const Value& v, std::string*) {
    if (const auto* s = v.get_if<std::string>()) return *s;
    return std::unexpected(fmt::format("invalid type: {}, expected a string", described(v)));
}

template <std::unsigned_integral T>
Decoded<T> decode_unsigned(const Value& v, std::string_view type_name) {
    if (const auto* u = v.get_if<std::uint64_t>()) {
        if (*u <= std::numeric_limits<T>::max()) return static_cast<T>(*u);
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", *u, type_name));
    }
    if (const auto* i = v.get_if<std::int64_t>()) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", *i, type_name));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", described(v), type_name));
}

inline Decoded<std::uint64_t> decode_field(const Value& v, std::uint64_t*) {
    return decode_unsigned<std::uint64_t>(v, "u64");
}

inline Decoded<std::uint16_t> decode_field(const Value& v, std::uint16_t*) {
    return decode_unsigned<std::uint16_t>(v, "u16");
}

// Absent and null alike: none.
inline Decoded<std::optional<std::uint64_t>> decode_field(const Value& v,
                                                          std::optional<std::uint64_t>*) {
    if (v.is_null()) return std::nullopt;
    return decode_unsigned<std::uint64_t>(v, "u64");
}

// Absent and null alike: false.
inline Decoded<bool> decode_field(const Value& v, bool*) {
    if (v.is_null()) return false;
    if (const auto* b = v.get_if<bool>()) return *b;
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean", described(v)));
}

// Any value, kept as it is; null: none.
inline Decoded<std::optional<Value>> decode_field(const Value& v, std::optional<Value>*) {
    if (v.is_null()) return std::nullopt;
    return v;
}

// ---- records ----

template <class Record>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(RecordLayout<Record>::fields)>;

// The fields an array form holds.
template <class Record>
constexpr std::size_t kArrayCount = std::apply(
    [](const auto&... field) {
        std::size_t n = 0;
        bool in = true;
        ((in = in && field.in_array, n += in ? 1 : 0), ...);
        return n;
    },
    RecordLayout<Record>::fields);

template <class Record>
constexpr bool length_first() {
    if constexpr (requires { RecordLayout<Record>::length_first; }) {
        return RecordLayout<Record>::length_first;
    } else {
        return false;
    }
}

template <class Record>
std::expected<Record, Failure> decode_record(const Value& v);

template <class Record>
    requires requires { RecordLayout<Record>::name; }
Decoded<Record> decode_field(const Value& v, Record*) {
    auto decoded = decode_record<Record>(v);
    if (!decoded) return std::unexpected(std::move(decoded.error().reason));
    return std::move(*decoded);
}

template <class Record, class T>
std::string decode_into(Record& record, const Field<Record, T>& field, const Value& v) {
    auto decoded = decode_field(v, static_cast<T*>(nullptr));
    if (!decoded) return std::move(decoded.error());
    record.*(field.member) = std::move(*decoded);
    return {};
}

template <class Record, std::size_t... I>
std::string decode_at(Record& record, std::size_t index, const Value& v,
                      std::index_sequence<I...>) {
    std::string error;
    ((I == index ? void(error = decode_into(record, std::get<I>(RecordLayout<Record>::fields), v))
                 : void()),
     ...);
    return error;
}

// Decodes `v` into the field of `record` at `index`; an empty text on success.
template <class Record>
std::string decode_at(Record& record, std::size_t index, const Value& v) {
    return decode_at(record, index, v, std::make_index_sequence<kFieldCount<Record>>{});
}

template <class Record>
constexpr auto field_property(auto property) {
    std::array<decltype(property(std::get<0>(RecordLayout<Record>::fields))), kFieldCount<Record>>
        out{};
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((out[i++] = property(field)), ...); },
               RecordLayout<Record>::fields);
    return out;
}

template <class Record>
std::expected<Record, Failure> decode_object(const json::Object& object) {
    const auto names = field_property<Record>([](const auto& f) { return f.name; });
    std::array<bool, kFieldCount<Record>> seen{};
    Record record{};
    // Members in document order, as a streaming reader meets them.
    for (std::size_t m = 0; m < object.size(); ++m) {
        const auto& member = object[m];
        const auto it = std::ranges::find(names, member.key);
        if (it == names.end()) continue;  // unknown keys are ignored
        const auto index = static_cast<std::size_t>(it - names.begin());
        if (seen[index]) {
            return std::unexpected(
                Failure{fmt::format("duplicate field `{}`", member.key), {Part::Kind::Key, m}});
        }
        seen[index] = true;
        if (auto error = decode_at(record, index, member.value); !error.empty()) {
            return std::unexpected(Failure{std::move(error), {Part::Kind::Value, m}});
        }
    }
    const auto optional = field_property<Record>([](const auto& f) { return f.optional; });
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!seen[i] && !optional[i]) {
            return std::unexpected(Failure{fmt::format("missing field `{}`", names[i]), {}});
        }
    }
    return record;
}

template <class Record>
std::optional<Failure> array_length_failure(std::size_t size) {
    constexpr std::size_t n = kArrayCount<Record>;
    if (size < n) {
        return Failure{fmt::format("invalid length {}, expected struct {} with {} elements", size,
                                   RecordLayout<Record>::name, n),
                       {}};
    }
    if (size > n) {
        return Failure{fmt::format("invalid length {}, expected fewer elements in array", size),
                       {}};
    }
    return std::nullopt;
}

template <class Record>
std::expected<Record, Failure> decode_array(const json::Array& array) {
    if constexpr (length_first<Record>()) {
        if (auto failure = array_length_failure<Record>(array.size())) {
            return std::unexpected(std::move(*failure));
        }
    }
    Record record{};
    for (std::size_t i = 0; i < std::min(kArrayCount<Record>, array.size()); ++i) {
        if (auto error = decode_at(record, i, array[i]); !error.empty()) {
            return std::unexpected(Failure{std::move(error), {Part::Kind::Value, i}});
        }
    }
    if (auto failure = array_length_failure<Record>(array.size())) {
        return std::unexpected(std::move(*failure));
    }
    return record;
}

template <class Record>
std::expected<Record, Failure> decode_record(const Value& v) {
    if (const auto* object = v.get_if<json::Object>()) return decode_object<Record>(*object);
    if (const auto* array = v.get_if<json::Array>()) return decode_array<Record>(*array);
    return std::unexpected(Failure{fmt::format("invalid type: {}, expected struct {}", described(v),
                                               RecordLayout<Record>::name),
                                   {}});
}

/// The byte of the document where `part` of its top-level container ends.
inline std::size_t offset_of(const json::Layout& layout, Part part) {
    switch (part.kind) {
        case Part::Kind::Key:
            return layout.key_end(part.index);
        case Part::Kind::Value:
            return layout.value_end(part.index);
        case Part::Kind::Close:
            break;
    }
    return layout.close();
}

}  // namespace quarn::record
