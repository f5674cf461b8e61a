#pragma once
// Errors of the broker library: a kind, which fixes the rendered prefix, and
// a text.

#include <string>
#include <string_view>

namespace quarn::amqp {

enum class ErrorKind {
    Uri,                    // "AMQP(S) URI error: {}"
    ConnectionOpen,         // "AMQP connection open error: {}"
    ConnectionClose,        // "AMQP connection close error: {}"
    ConnectionUsage,        // "AMQP connection usage error: {}"
    ChannelOpen,            // "AMQP channel open error: {}"
    ChannelClose,           // "AMQP channel close error: {}"
    ChannelUsage,           // "AMQP channel usage error: {}"
    Network,                // "AMQP network error: {}"
    InternalCommunication,  // "AMQP internal communication error: {}"
};

struct AmqpError {
    ErrorKind kind;
    std::string text;

    /// The text behind the kind's prefix.
    std::string to_string() const;
    friend bool operator==(const AmqpError&, const AmqpError&) = default;
};

}  // namespace quarn::amqp
