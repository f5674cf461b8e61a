#pragma once
// Where the reply to a synchronous method (channel.open, qos, close, ...)
// goes: the method that answered, or why none will.

#include <expected>

#include "quarn_rabbitmq/amqp_c.hpp"
#include "quarn_rabbitmq/error.hpp"

namespace quarn::amqp::detail {

class ReplySink {
  public:
    using Value = std::expected<amqp_method_number_t, AmqpError>;

    enum class Resume {
        // The waiting task may run on this thread before `fulfil` returns,
        // if its executor is free. Only where the caller holds no iterator or
        // reference into state the task may change.
        now,
        // After the current handler returns (a continuation: usually on this
        // thread, without waking another).
        later,
    };

    virtual ~ReplySink() = default;
    /// Only the first call counts.
    virtual void fulfil(Value value, Resume how) = 0;
};

}  // namespace quarn::amqp::detail
