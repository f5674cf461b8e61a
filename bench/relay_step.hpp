#pragma once
// One step of the plain librabbitmq relay that request benchmarks compare the
// service with: the next request (waiting at most 100 ms) answered with an
// empty status on a channel of its own, as the service answers.

#include "quarn_rabbitmq/amqp_c.hpp"

#include <sys/time.h>

#include <string>

namespace quarn::bench {

inline void relay_one(amqp_connection_state_t conn, const std::string& replies) {
    static const std::string response =
        R"({"jsonrpc":"2.0","id":"x","result":{"code":1,"data":{"jobs":[]}}})";
    amqp_envelope_t envelope;
    timeval wait{0, 100000};
    amqp_maybe_release_buffers(conn);
    if (amqp_consume_message(conn, &envelope, &wait, 0).reply_type != AMQP_RESPONSE_NORMAL) return;
    const std::string body(static_cast<const char*>(envelope.message.body.bytes),
                           envelope.message.body.len);
    const auto at = body.find(R"("id":")");
    const std::string id = at == std::string::npos ? "" : body.substr(at + 6, 36);
    amqp_destroy_envelope(&envelope);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = amqp_cstring_bytes(id.c_str());
    amqp_channel_open(conn, 2);
    amqp_basic_publish(conn, 2, amqp_empty_bytes, amqp_cstring_bytes(replies.c_str()), 0, 0, &props,
                       amqp_cstring_bytes(response.c_str()));
    amqp_channel_close(conn, 2, AMQP_REPLY_SUCCESS);
}

}  // namespace quarn::bench
