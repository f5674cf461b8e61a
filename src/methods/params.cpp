#include "methods/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "quarn_observability/json_text.hpp"
#include "quarn_observability/settings.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace {

using json::Value;
template <class T>
using Decoded = std::expected<T, std::string>;

// ---- scalar fields ----

Decoded<std::string> decode_field(const Value& v, std::string*) {
    if (const auto* s = v.get_if<std::string>()) return *s;
    return std::unexpected(fmt::format("invalid type: {}, expected a string", json::describe(v)));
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
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", json::describe(v), type_name));
}

Decoded<std::uint64_t> decode_field(const Value& v, std::uint64_t*) {
    return decode_unsigned<std::uint64_t>(v, "u64");
}

Decoded<std::uint16_t> decode_field(const Value& v, std::uint16_t*) {
    return decode_unsigned<std::uint16_t>(v, "u16");
}

// Absent and null alike: none.
Decoded<std::optional<std::uint64_t>> decode_field(const Value& v, std::optional<std::uint64_t>*) {
    if (v.is_null()) return std::nullopt;
    return decode_unsigned<std::uint64_t>(v, "u64");
}

// ---- records ----

template <class Record, class T>
struct Field {
    std::string_view name;
    T Record::*member;
    /// May be left out of an object; an array form has only the others,
    /// which come first, so arrays decode as they did before it existed.
    bool optional = false;
};

template <class Record>
struct Layout;

template <>
struct Layout<ImageSpec> {
    static constexpr std::string_view name = "ImageSpec";
    static constexpr auto fields = std::make_tuple(
        Field<ImageSpec, std::string>{"url", &ImageSpec::url},
        Field<ImageSpec, std::string>{"sha256", &ImageSpec::sha256},
        Field<ImageSpec, std::uint64_t>{"size", &ImageSpec::size},
        Field<ImageSpec, std::optional<std::uint64_t>>{"rate_limit", &ImageSpec::rate_limit, true});
};

template <>
struct Layout<TargetSpec> {
    static constexpr std::string_view name = "TargetSpec";
    static constexpr auto fields =
        std::make_tuple(Field<TargetSpec, std::string>{"pool", &TargetSpec::pool},
                        Field<TargetSpec, std::string>{"host", &TargetSpec::host},
                        Field<TargetSpec, std::uint16_t>{"port", &TargetSpec::port},
                        Field<TargetSpec, std::uint64_t>{"timeout_sec", &TargetSpec::timeout_sec},
                        Field<TargetSpec, std::optional<std::uint64_t>>{
                            "rate_limit", &TargetSpec::rate_limit, true});
};

template <>
struct Layout<FetchParams> {
    static constexpr std::string_view name = "FetchParams";
    static constexpr auto fields =
        std::make_tuple(Field<FetchParams, std::uint64_t>{"job_epoch", &FetchParams::job_epoch},
                        Field<FetchParams, ImageSpec>{"image", &FetchParams::image});
};

template <>
struct Layout<DistributeParams> {
    static constexpr std::string_view name = "DistributeParams";
    static constexpr auto fields =
        std::make_tuple(Field<DistributeParams, std::string>{"rpc_id", &DistributeParams::rpc_id},
                        Field<DistributeParams, TargetSpec>{"target", &DistributeParams::target});
};

template <>
struct Layout<FinishParams> {
    static constexpr std::string_view name = "FinishParams";
    static constexpr auto fields =
        std::make_tuple(Field<FinishParams, std::string>{"rpc_id", &FinishParams::rpc_id});
};

template <>
struct Layout<AbortParams> {
    static constexpr std::string_view name = "AbortParams";
    static constexpr auto fields =
        std::make_tuple(Field<AbortParams, std::string>{"rpc_id", &AbortParams::rpc_id});
};

template <class Record>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Layout<Record>::fields)>;

// The fields an array form holds: those before the first optional one.
template <class Record>
constexpr std::size_t kRequiredCount = std::apply(
    [](const auto&... field) {
        std::size_t n = 0;
        bool required = true;
        ((required = required && !field.optional, n += required ? 1 : 0), ...);
        return n;
    },
    Layout<Record>::fields);

template <class Record>
Decoded<Record> decode_record(const Value& v);

template <class Record>
    requires requires { Layout<Record>::name; }
Decoded<Record> decode_field(const Value& v, Record*) {
    return decode_record<Record>(v);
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
    ((I == index ? void(error = decode_into(record, std::get<I>(Layout<Record>::fields), v))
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
std::array<std::string_view, kFieldCount<Record>> field_names() {
    std::array<std::string_view, kFieldCount<Record>> names{};
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((names[i++] = field.name), ...); },
               Layout<Record>::fields);
    return names;
}

template <class Record>
std::array<bool, kFieldCount<Record>> optional_fields() {
    std::array<bool, kFieldCount<Record>> optional{};
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((optional[i++] = field.optional), ...); },
               Layout<Record>::fields);
    return optional;
}

template <class Record>
Decoded<Record> decode_object(const json::Object& object) {
    const auto names = field_names<Record>();
    std::array<bool, kFieldCount<Record>> seen{};
    Record record{};
    // Members in document order, as a streaming reader meets them.
    for (const auto& member : object) {
        const auto it = std::ranges::find(names, member.key);
        if (it == names.end()) continue;  // unknown keys are ignored
        const auto index = static_cast<std::size_t>(it - names.begin());
        if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", member.key));
        seen[index] = true;
        if (auto error = decode_at(record, index, member.value); !error.empty()) {
            return std::unexpected(std::move(error));
        }
    }
    const auto optional = optional_fields<Record>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!seen[i] && !optional[i]) {
            return std::unexpected(fmt::format("missing field `{}`", names[i]));
        }
    }
    return record;
}

template <class Record>
Decoded<Record> decode_array(const json::Array& array) {
    constexpr std::size_t n = kRequiredCount<Record>;
    Record record{};
    for (std::size_t i = 0; i < std::min(n, array.size()); ++i) {
        if (auto error = decode_at(record, i, array[i]); !error.empty()) {
            return std::unexpected(std::move(error));
        }
    }
    if (array.size() < n) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           array.size(), Layout<Record>::name, n));
    }
    if (array.size() > n) {
        return std::unexpected(
            fmt::format("invalid length {}, expected fewer elements in array", array.size()));
    }
    return record;
}

template <class Record>
Decoded<Record> decode_record(const Value& v) {
    if (const auto* object = v.get_if<json::Object>()) return decode_object<Record>(*object);
    if (const auto* array = v.get_if<json::Array>()) return decode_array<Record>(*array);
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json::describe(v),
                                       Layout<Record>::name));
}

// ---- validation ----

// The failures of one record, as "path: failure, failure" entries.
class Violations {
  public:
    explicit Violations(std::string prefix = "") : prefix_(std::move(prefix)) {}

    void min_length(std::string_view field, const std::string& value) {
        if (obs::utf8_length(value) >= 1) return;
        std::string map = "{\"min\": 1, \"value\": ";
        obs::append_json_string(map, value);
        map += '}';
        add(field, failure("length", map));
    }

    void min_value(std::string_view field, std::uint64_t value) {
        if (value >= 1) return;
        add(field, failure("range", fmt::format("{{\"min\": 1, \"value\": {}}}", value)));
    }

    void sha256(std::string_view field, const std::string& value) {
        const bool hex =
            value.size() == 64 && std::ranges::all_of(value, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
        if (hex) return;
        std::string map = "{\"value\": ";
        obs::append_json_string(map, redact_url(value));
        map += '}';
        add(field, failure("sha256 must be 64 hex chars", map));
    }

    /// A nested record's entries, run together, become one entry of this record.
    template <class Fill>
    void nested(std::string_view field, Fill&& fill) {
        Violations inner(fmt::format("{}{}.", prefix_, field));
        std::forward<Fill>(fill)(inner);
        if (inner.entries_.empty()) return;
        std::string joined;
        for (const auto& entry : inner.entries_) joined += entry;
        entries_.push_back(std::move(joined));
    }

    /// Entries of top-level fields are separated by one newline.
    std::expected<void, std::string> result() const {
        if (entries_.empty()) return {};
        std::string text;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i > 0) text += '\n';
            text += entries_[i];
        }
        return std::unexpected(std::move(text));
    }

  private:
    static std::string failure(std::string_view code, std::string_view map) {
        return fmt::format("Validation error: {} [{}]", code, map);
    }

    void add(std::string_view field, std::string failure) {
        entries_.push_back(fmt::format("{}{}: {}", prefix_, field, failure));
    }

    std::string prefix_;
    std::vector<std::string> entries_;
};

void check(const ImageSpec& image, Violations& v) {
    v.min_length("url", image.url);
    v.sha256("sha256", image.sha256);
    v.min_value("size", image.size);
    if (image.rate_limit) v.min_value("rate_limit", *image.rate_limit);
}

void check(const TargetSpec& target, Violations& v) {
    v.min_length("pool", target.pool);
    v.min_length("host", target.host);
    v.min_value("port", target.port);
    v.min_value("timeout_sec", target.timeout_sec);
    if (target.rate_limit) v.min_value("rate_limit", *target.rate_limit);
}

}  // namespace

template <class Record>
std::expected<Record, std::string> decode_params(const json::Value* params) {
    // No params, or null, reads as an empty object: the first field is missing.
    if (params == nullptr || params->is_null()) return decode_object<Record>(json::Object{});
    return decode_record<Record>(*params);
}

template std::expected<FetchParams, std::string> decode_params(const json::Value*);
template std::expected<DistributeParams, std::string> decode_params(const json::Value*);
template std::expected<FinishParams, std::string> decode_params(const json::Value*);
template std::expected<AbortParams, std::string> decode_params(const json::Value*);

std::expected<void, std::string> validate_params(const FetchParams& params) {
    Violations v;
    v.nested("image", [&](Violations& inner) { check(params.image, inner); });
    return v.result();
}

std::expected<void, std::string> validate_params(const DistributeParams& params) {
    Violations v;
    v.min_length("rpc_id", params.rpc_id);
    v.nested("target", [&](Violations& inner) { check(params.target, inner); });
    return v.result();
}

std::expected<void, std::string> validate_params(const FinishParams& params) {
    Violations v;
    v.min_length("rpc_id", params.rpc_id);
    return v.result();
}

std::expected<void, std::string> validate_params(const AbortParams& params) {
    Violations v;
    v.min_length("rpc_id", params.rpc_id);
    return v.result();
}

}  // namespace quarn
