/*
 * Turns refusals and request errors into the kind, text and number a JSON-RPC error carries. The
 * factory functions fix the kind and word the message at once, so the message is finished when the
 * object exists, while the number is worked out from the kind when asked for. A job operation's
 * refusal enters through from, which picks the factory for the variant's alternative.
 */
#include "methods/rpc_error.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace quarn {

RpcError RpcError::job_already_exists(std::string_view rpc_id) {
    return {Kind::JobAlreadyExists, fmt::format("Job already exists: {}", rpc_id)};
}
RpcError RpcError::job_not_found(std::string_view rpc_id) {
    return {Kind::JobNotFound, fmt::format("Job not found: {}", rpc_id)};
}
RpcError RpcError::not_ready(std::string_view rpc_id, JobState state) {
    return {Kind::NotReady, fmt::format("Not ready: job {} is {}", rpc_id, job_state_name(state))};
}
RpcError RpcError::pool_conflict(std::string_view pool, PoolState state) {
    return {Kind::PoolConflict,
            fmt::format("Pool conflict: {} is {}", pool, pool_state_name(state))};
}
RpcError RpcError::invalid_image_url(std::string_view reason) {
    return {Kind::InvalidImageUrl, fmt::format("Invalid image url: {}", reason)};
}
// The text becomes the whole message, with no prefix added, unlike the other factories; it is
// taken by value so it can be moved in.
RpcError RpcError::invalid_params(std::string text) {
    return {Kind::InvalidParams, std::move(text)};
}

std::int32_t RpcError::code() const noexcept {
    switch (kind_) {
        case Kind::JobAlreadyExists:
            return -47001;
        case Kind::JobNotFound:
            return -47002;
        case Kind::NotReady:
            return -47004;
        case Kind::PoolConflict:
            return -47005;
        case Kind::InvalidImageUrl:
            return -47010;
        case Kind::InvalidParams:
            return -32602;
    }
    // Reached only if kind_ holds no named enumerator; the number is JSON-RPC's internal error.
    // With no default in the switch, a compiler can warn when a new Kind lacks its case.
    return -32603;
}

// Each alternative compiles to the single return that matches its type. An alternative added to
// JobError without a line here makes the lambda return void for it, and since std::visit needs one
// return type throughout, the build fails instead of the error being lost at run time.
RpcError RpcError::from(const JobError& error) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, JobAlreadyExists>) return job_already_exists(e.rpc_id);
            if constexpr (std::is_same_v<E, JobNotFound>) return job_not_found(e.rpc_id);
            if constexpr (std::is_same_v<E, NotReady>) return not_ready(e.rpc_id, e.state);
            if constexpr (std::is_same_v<E, PoolConflict>) return pool_conflict(e.pool, e.state);
        },
        error);
}

}  // namespace quarn
