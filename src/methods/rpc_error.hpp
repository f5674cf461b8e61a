#pragma once
// The errors that reach the dispatcher, with their fixed JSON-RPC codes:
// those of the job operations, mapped from the jobs' own refusals, and the
// request layer's own.

#include <cstdint>
#include <string>
#include <string_view>

#include "registry/job.hpp"

namespace quarn {

class RpcError {
  public:
    enum class Kind {
        JobAlreadyExists,  // -47001 "Job already exists: {rpc_id}"
        JobNotFound,       // -47002 "Job not found: {rpc_id}"
        NotReady,          // -47004 "Not ready: job {rpc_id} is {state}"
        PoolConflict,      // -47005 "Pool conflict: {pool} is {pool state}"
        InvalidImageUrl,   // -47010 "Invalid image url: {reason}"
        InvalidParams,     // -32602 the decoding or validation text itself
    };

    static RpcError job_already_exists(std::string_view rpc_id);
    static RpcError job_not_found(std::string_view rpc_id);
    static RpcError not_ready(std::string_view rpc_id, JobState state);
    static RpcError pool_conflict(std::string_view pool, PoolState state);
    static RpcError invalid_image_url(std::string_view reason);
    static RpcError invalid_params(std::string text);
    /// A job operation's refusal as the dispatcher is told of it.
    static RpcError from(const JobError& error);

    Kind kind() const noexcept { return kind_; }
    std::int32_t code() const noexcept;
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const RpcError&, const RpcError&) = default;

  private:
    RpcError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace quarn
