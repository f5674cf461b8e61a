#pragma once
// What every request-handling task gets from the dispatch consumer, and the
// outcome of a method handler.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>

#include "amqp/publisher.hpp"
#include "job/runner.hpp"
#include "methods/answers.hpp"
#include "methods/rpc_error.hpp"

namespace quarn {

struct RequestContext {
    /// What the jobs a request starts work with; its registry is the one
    /// the other methods look jobs up in. Requests run on strands of their
    /// own made from its executor.
    std::shared_ptr<const JobServices> jobs;
    PublisherOptions publisher;
    /// With manual acknowledgement: the answers by request id, so that a
    /// request delivered again is answered as the first time and handled
    /// once. None: every delivery is a request of its own.
    std::shared_ptr<Answers> answers{};
};

/// A handler's answer: the `result` value or the error for the dispatcher.
using HandlerResult = std::expected<nlohmann::json, RpcError>;

}  // namespace quarn
