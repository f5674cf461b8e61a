#include "methods/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "methods/record.hpp"
#include "quarn_observability/json_text.hpp"
#include "quarn_observability/settings.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace record {

template <>
struct RecordLayout<ImageSpec> {
    static constexpr std::string_view name = "ImageSpec";
    static constexpr auto fields =
        std::make_tuple(Field<ImageSpec, std::string>{"url", &ImageSpec::url},
                        Field<ImageSpec, std::string>{"sha256", &ImageSpec::sha256},
                        Field<ImageSpec, std::uint64_t>{"size", &ImageSpec::size},
                        // Not in the array form, so arrays decode as they did before it existed.
                        Field<ImageSpec, std::optional<std::uint64_t>>{
                            "rate_limit", &ImageSpec::rate_limit, true, false});
};

template <>
struct RecordLayout<TargetSpec> {
    static constexpr std::string_view name = "TargetSpec";
    static constexpr auto fields =
        std::make_tuple(Field<TargetSpec, std::string>{"pool", &TargetSpec::pool},
                        Field<TargetSpec, std::string>{"host", &TargetSpec::host},
                        Field<TargetSpec, std::uint16_t>{"port", &TargetSpec::port},
                        Field<TargetSpec, std::uint64_t>{"timeout_sec", &TargetSpec::timeout_sec},
                        Field<TargetSpec, std::optional<std::uint64_t>>{
                            "rate_limit", &TargetSpec::rate_limit, true, false},
                        Field<TargetSpec, bool>{"confirm", &TargetSpec::confirm, true, false});
};

template <>
struct RecordLayout<FetchParams> {
    static constexpr std::string_view name = "FetchParams";
    static constexpr auto fields =
        std::make_tuple(Field<FetchParams, std::uint64_t>{"job_epoch", &FetchParams::job_epoch},
                        Field<FetchParams, ImageSpec>{"image", &FetchParams::image});
};

template <>
struct RecordLayout<DistributeParams> {
    static constexpr std::string_view name = "DistributeParams";
    static constexpr auto fields =
        std::make_tuple(Field<DistributeParams, std::string>{"rpc_id", &DistributeParams::rpc_id},
                        Field<DistributeParams, TargetSpec>{"target", &DistributeParams::target});
};

template <>
struct RecordLayout<FinishParams> {
    static constexpr std::string_view name = "FinishParams";
    static constexpr auto fields =
        std::make_tuple(Field<FinishParams, std::string>{"rpc_id", &FinishParams::rpc_id});
};

template <>
struct RecordLayout<AbortParams> {
    static constexpr std::string_view name = "AbortParams";
    static constexpr auto fields =
        std::make_tuple(Field<AbortParams, std::string>{"rpc_id", &AbortParams::rpc_id});
};

}  // namespace record

namespace {

// ---- validation ----

// The failures of one record, as "path: failure, failure" entries.
class Violations {
  public:
    // The top-level record uses the empty prefix; `nested` passes one that ends in a dot, such as
    // "image.".
    explicit Violations(std::string prefix = "") : prefix_(std::move(prefix)) {}

    void min_length(std::string_view field, const std::string& value) {
        // Fails for an empty string, which adds: url: Validation error: length [{"min": 1,
        // "value": ""}].
        if (obs::utf8_length(value) >= 1) return;
        std::string map = "{\"min\": 1, \"value\": ";
        obs::append_json_string(map, value);
        map += '}';
        add(field, failure("length", map));
    }

    void min_value(std::string_view field, std::uint64_t value) {
        if (value >= 1) return;
        // Doubled braces are fmt's escape for literal ones; a zero gives {"min": 1, "value": 0}.
        add(field, failure("range", fmt::format("{{\"min\": 1, \"value\": {}}}", value)));
    }

    void sha256(std::string_view field, const std::string& value) {
        // Exactly 64 characters, with upper and lower case digits both accepted.
        const bool hex =
            value.size() == 64 && std::ranges::all_of(value, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
        if (hex) return;
        std::string map = "{\"value\": ";
        // The refused value is quoted in the error, so if a URL was put in this field its password
        // is masked first.
        obs::append_json_string(map, redact_url(value));
        map += '}';
        add(field, failure("sha256 must be 64 hex chars", map));
    }

    /// A nested record's entries, run together, become one entry of this record.
    template <class Fill>
    void nested(std::string_view field, Fill&& fill) {
        // Prefixes add up: an empty url inside `image` is reported as `image.url`.
        Violations inner(fmt::format("{}{}.", prefix_, field));
        std::forward<Fill>(fill)(inner);
        // Without this return, a valid nested record would add an empty entry and make `result`
        // fail.
        if (inner.entries_.empty()) return;
        std::string joined;
        // No separator is added here. Failures of `target` therefore share one line, while a
        // failing `rpc_id` beside it gets a line of its own from `result`.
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
    auto decoded = params == nullptr || params->is_null()
                       ? record::decode_object<Record>(json::Object{})
                       : record::decode_record<Record>(*params);
    if (!decoded) return std::unexpected(std::move(decoded.error().reason));
    return std::move(*decoded);
}

// The template's body is visible only in this file, so each record type that other files decode
// must be instantiated here. A new params type needs a `Layout`, a line here and its own
// `validate_params`.
template std::expected<FetchParams, std::string> decode_params(const json::Value*);
template std::expected<DistributeParams, std::string> decode_params(const json::Value*);
template std::expected<FinishParams, std::string> decode_params(const json::Value*);
template std::expected<AbortParams, std::string> decode_params(const json::Value*);

std::expected<void, std::string> validate_params(const FetchParams& params) {
    Violations v;
    // `job_epoch` has no rule of its own: any u64, 0 included, passes.
    v.nested("image", [&](Violations& inner) { check(params.image, inner); });
    return v.result();
}

std::expected<void, std::string> validate_params(const DistributeParams& params) {
    Violations v;
    // Checked before the target, so its failure comes first in the text.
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
