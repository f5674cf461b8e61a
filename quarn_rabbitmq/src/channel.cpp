/*
 * Turns the operations on one channel into AMQP frames and hands them to the connection that owns
 * the socket. Operations with a reply encode their record and wait in Connection::call for the
 * matching "-ok" method; publishing, ack and reject build whole frames and go through send, which
 * hops to the connection's strand without waiting. The default handler's callbacks are here too
 * and, apart from the empty on_ack, write a log line. A Channel shares a life flag with its
 * connection, and that flag tells it from a later channel using the same number.
 */
#include "quarn_rabbitmq/channel.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/connection.hpp"
#include "quarn_rabbitmq/frame.hpp"

namespace quarn::amqp {

namespace {

constexpr std::string_view kLogTarget = "quarn_rabbitmq";

}  // namespace

// ---- the default handler: only logs ----

void ChannelHandler::on_close(std::uint16_t channel, std::uint16_t reply_code,
                              const std::string& reply_text, std::uint16_t class_id,
                              std::uint16_t method_id) {
    QP_WARN(kLogTarget,
            "channel {} closed by the broker: '{}: {}', (class_id = {}, method_id = {})", channel,
            reply_code, reply_text, class_id, method_id);
}
void ChannelHandler::on_cancel(const std::string& consumer_tag) {
    QP_WARN(kLogTarget, "consumer {} cancelled by the broker", consumer_tag);
}
void ChannelHandler::on_flow(bool active) {
    QP_INFO(kLogTarget, "channel flow active: {}", active);
}
void ChannelHandler::on_ack(std::uint64_t, bool) {}
void ChannelHandler::on_nack(std::uint64_t delivery_tag, bool) {
    QP_WARN(kLogTarget, "broker nacked delivery {}", delivery_tag);
}
void ChannelHandler::on_return(std::uint16_t reply_code, const std::string& reply_text,
                               const std::string& exchange, const std::string& routing_key) {
    QP_WARN(kLogTarget, "broker returned a message: '{}: {}', (exchange = {}, routing_key = {})",
            reply_code, reply_text, exchange, routing_key);
}

// ---- Channel ----

bool Channel::is_open() const noexcept {
    // The life flag is needed beside the connection's state because the broker can close one
    // channel and leave the connection up. The answer holds only for the moment of reading, so
    // send asks again on the strand.
    return connection_ && connection_->is_open() && life_ &&
           !life_->closed.load(std::memory_order_acquire);
}

// In confirm mode the broker answers publishes with acks and nacks; these reach the handler's
// on_ack and on_nack, not the coroutine that published.
asio::awaitable<std::expected<void, AmqpError>> Channel::confirm_select() {
    amqp_confirm_select_t select{};
    auto payload = encode_method(AMQP_CONFIRM_SELECT_METHOD, &select);
    if (!payload) co_return std::unexpected(payload.error());
    auto reply =
        co_await connection_->call(id_, std::move(*payload), AMQP_CONFIRM_SELECT_OK_METHOD);
    co_return reply;
}

// Bounds what the broker sends ahead of acks: with prefetch_count = 10 at most ten deliveries are
// unacknowledged at a time, and 0 sets no limit.
asio::awaitable<std::expected<void, AmqpError>> Channel::qos(std::uint32_t prefetch_size,
                                                             std::uint16_t prefetch_count,
                                                             bool global) {
    amqp_basic_qos_t qos{prefetch_size, prefetch_count,
                         global ? amqp_boolean_t{1} : amqp_boolean_t{0}};
    auto payload = encode_method(AMQP_BASIC_QOS_METHOD, &qos);
    if (!payload) co_return std::unexpected(payload.error());
    auto reply = co_await connection_->call(id_, std::move(*payload), AMQP_BASIC_QOS_OK_METHOD);
    co_return reply;
}

// Completes without suspending; success means the frames were handed over, not that the broker has
// the message.
asio::awaitable<std::expected<void, AmqpError>> Channel::publish(
    std::string_view exchange, std::string_view routing_key,
    const amqp_basic_properties_t& properties, std::string_view body) {
    co_return publish_now(exchange, routing_key, properties, body);
}

std::expected<void, AmqpError> Channel::publish_now(std::string_view exchange,
                                                    std::string_view routing_key,
                                                    const amqp_basic_properties_t& properties,
                                                    std::string_view body) {
    // One string takes all the frames of the message, so no other frame can fall between them and
    // the caller's views need to live only for this call.
    std::string frames;
    if (auto built = append_publish(frames, id_, exchange, routing_key, properties, body,
                                    connection_->tuning().frame_max);
        !built) {
        return std::unexpected(built.error());
    }
    // These two checks give the caller an early error. A channel that closes after them has its
    // frames dropped in send, although the call has already reported success.
    if (!connection_->is_open()) {
        return std::unexpected(AmqpError{ErrorKind::ConnectionUsage, "connection is closed"});
    }
    if (life_->closed.load(std::memory_order_acquire)) {
        return std::unexpected(
            AmqpError{ErrorKind::ChannelUsage, fmt::format("channel {} is closed", id_)});
    }
    // Handed over without waiting (written at once when the strand is free):
    // the strand keeps the order of frames.
    send(std::move(frames));
    return {};
}

// The handler captures the connection, the number and the life flag instead of `this`, so the
// Channel may be destroyed before the strand runs it.
void Channel::send(std::string frames) {
    // Whether the channel is still this one is asked on the strand, where it
    // ends and where its number is taken again.
    asio::dispatch(connection_->strand_, [connection = connection_, id = id_, life = life_,
                                          frames = std::move(frames)]() mutable {
        // Suppose channel 3 closed and a new channel took number 3: the old flag stays set, so a
        // late ack from the old Channel cannot settle a delivery of the new one.
        if (!life->closed.load(std::memory_order_acquire)) {
            connection->send_on_channel(id, std::move(frames));
        }
    });
}

// `multiple` stays 0, so exactly this tag is settled and not the earlier ones too. Nothing is
// reported back: on a closed channel the ack is dropped, and the broker requeues what was left
// unacknowledged.
void Channel::ack(std::uint64_t delivery_tag) {
    amqp_basic_ack_t ack{};
    ack.delivery_tag = delivery_tag;
    auto payload = encode_method(AMQP_BASIC_ACK_METHOD, &ack);
    if (!payload) return;  // a record of fixed fields always encodes
    std::string frame;
    append_frame(frame, FrameType::Method, id_, *payload);
    send(std::move(frame));
}

// Sends basic.nack for this single tag. Without requeue the broker discards the message, or
// dead-letters it if the queue is set up for that.
void Channel::reject(std::uint64_t delivery_tag, bool requeue) {
    amqp_basic_nack_t nack{};
    nack.delivery_tag = delivery_tag;
    nack.requeue = requeue ? 1 : 0;
    auto payload = encode_method(AMQP_BASIC_NACK_METHOD, &nack);
    if (!payload) return;
    std::string frame;
    append_frame(frame, FrameType::Method, id_, *payload);
    send(std::move(frame));
}

asio::awaitable<std::expected<void, AmqpError>> Channel::consume(std::string_view queue,
                                                                 std::string_view consumer_tag,
                                                                 bool no_ack,
                                                                 DeliveryCallback on_delivery,
                                                                 StreamEndCallback on_end) {
    // Encoded before the first suspension: the views are the caller's.
    amqp_basic_consume_t consume{};
    consume.queue = bytes_of(queue);
    consume.consumer_tag = bytes_of(consumer_tag);
    // With no_ack the broker counts a message as settled once it is sent, so its deliveries must
    // not be passed to ack or reject.
    consume.no_ack = no_ack ? 1 : 0;
    consume.arguments = amqp_empty_table;
    auto payload = encode_method(AMQP_BASIC_CONSUME_METHOD, &consume);
    if (!payload) co_return std::unexpected(payload.error());
    // The deliveries have somewhere to go before basic.consume goes out.
    auto install = [id = id_, on_delivery = std::move(on_delivery), on_end = std::move(on_end)](
                       Connection& connection) mutable -> std::optional<AmqpError> {
        if (connection.install_consumer(id, std::move(on_delivery), std::move(on_end)))
            return std::nullopt;
        return AmqpError{ErrorKind::ChannelUsage, fmt::format("channel {} is closed", id)};
    };
    // call runs install on the strand just before the core gets the method; an error from install
    // keeps basic.consume from being sent and becomes the result.
    auto reply = co_await connection_->call(id_, std::move(*payload), AMQP_BASIC_CONSUME_OK_METHOD,
                                            std::move(install));
    co_return reply;
}

// A passive declare creates nothing: it succeeds for an existing queue and fails otherwise.
asio::awaitable<std::expected<bool, AmqpError>> Channel::queue_exists(std::string_view queue) {
    amqp_queue_declare_t declare{};
    declare.queue = bytes_of(queue);
    declare.passive = 1;
    declare.arguments = amqp_empty_table;
    auto payload = encode_method(AMQP_QUEUE_DECLARE_METHOD, &declare);
    if (!payload) co_return std::unexpected(payload.error());
    const auto reply =
        co_await connection_->call(id_, std::move(*payload), AMQP_QUEUE_DECLARE_OK_METHOD);
    if (reply) co_return true;
    // The error text is expected to begin with the broker's reply code, here "404:". By the
    // protocol that reply closes the channel, so after `false` this Channel can no longer be used.
    if (reply.error().kind == ErrorKind::ChannelClose &&
        reply.error().text.starts_with(fmt::format("{}:", AMQP_NOT_FOUND))) {
        co_return false;
    }
    co_return std::unexpected(reply.error());
}

asio::awaitable<std::expected<void, AmqpError>> Channel::close() {
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of("OK");
    auto payload = encode_method(AMQP_CHANNEL_CLOSE_METHOD, &close);
    if (!payload) co_return std::unexpected(payload.error());
    auto reply = co_await connection_->call(id_, std::move(*payload), AMQP_CHANNEL_CLOSE_OK_METHOD);
    // Whatever the cause, a lost connection included, the kind becomes ChannelClose; only the text
    // still tells what happened.
    if (!reply) co_return std::unexpected(AmqpError{ErrorKind::ChannelClose, reply.error().text});
    co_return std::expected<void, AmqpError>{};
}

}  // namespace quarn::amqp
