#pragma once
// The parameter records of the methods, how a `params` value decodes into
// one, and the rules a decoded record must pass before any method acts.

#include <cstdint>
#include <expected>
#include <string>

#include "methods/json.hpp"
#include "transfer/spec.hpp"

namespace quarn {

struct FetchParams {
    std::uint64_t job_epoch = 0;
    ImageSpec image;
    friend bool operator==(const FetchParams&, const FetchParams&) = default;
};

struct DistributeParams {
    std::string rpc_id;
    TargetSpec target;
    friend bool operator==(const DistributeParams&, const DistributeParams&) = default;
};

struct FinishParams {
    std::string rpc_id;
    friend bool operator==(const FinishParams&, const FinishParams&) = default;
};

struct AbortParams {
    std::string rpc_id;
    friend bool operator==(const AbortParams&, const AbortParams&) = default;
};

/// Decodes `params` (null when the request has none) into `Record`: an
/// object matched by key, or an array of the fields in declaration order.
/// The error is the reader's text, without line or column.
template <class Record>
std::expected<Record, std::string> decode_params(const json::Value* params);

/// Every failing field, as "path: Validation error: code [{...}]" entries.
std::expected<void, std::string> validate_params(const FetchParams& params);
std::expected<void, std::string> validate_params(const DistributeParams& params);
std::expected<void, std::string> validate_params(const FinishParams& params);
std::expected<void, std::string> validate_params(const AbortParams& params);

extern template std::expected<FetchParams, std::string> decode_params(const json::Value*);
extern template std::expected<DistributeParams, std::string> decode_params(const json::Value*);
extern template std::expected<FinishParams, std::string> decode_params(const json::Value*);
extern template std::expected<AbortParams, std::string> decode_params(const json::Value*);

}  // namespace quarn
