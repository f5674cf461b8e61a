#pragma once
// Channels multiplexed on one connection, and what the broker tells a
// channel without being asked.

#include "quarn_rabbitmq/amqp_c.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <functional>
#include "quarn_rabbitmq/error.hpp"
#include "quarn_rabbitmq/protocol.hpp"

namespace quarn::amqp {

class Connection;

/// Called on the connection's strand for what the broker sends a channel on
/// its own. Keep handlers short: the connection's reader waits for them.
class ChannelHandler {
  public:
    virtual ~ChannelHandler() = default;
    /// The broker closed the channel; the reason's method is the one it refused.
    virtual void on_close(std::uint16_t channel, std::uint16_t reply_code,
                          const std::string& reply_text, std::uint16_t class_id,
                          std::uint16_t method_id);
    virtual void on_cancel(const std::string& consumer_tag);
    virtual void on_flow(bool active);
    virtual void on_ack(std::uint64_t delivery_tag, bool multiple);
    virtual void on_nack(std::uint64_t delivery_tag, bool multiple);
    virtual void on_return(std::uint16_t reply_code, const std::string& reply_text,
                           const std::string& exchange, const std::string& routing_key);
};

/// Called on the connection's strand for each delivery, in order.
using DeliveryCallback = std::function<void(Delivery)>;
/// Called once on the connection's strand when the consumer's stream ends:
/// the channel or the connection closed.
using StreamEndCallback = std::function<void()>;

class Channel {
  public:
    Channel() = default;
    Channel(std::shared_ptr<Connection> connection, std::uint16_t id,
            std::shared_ptr<ChannelLife> life) noexcept
        : connection_(std::move(connection)), id_(id), life_(std::move(life)) {}

    std::uint16_t id() const noexcept { return id_; }
    /// Neither the channel nor its connection has ended.
    bool is_open() const noexcept;
    const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }

    /// Puts the channel in confirm mode; acks and nacks reach the handler.
    boost::asio::awaitable<std::expected<void, AmqpError>> confirm_select();

    /// basic.qos, waiting for qos-ok.
    boost::asio::awaitable<std::expected<void, AmqpError>> qos(std::uint32_t prefetch_size,
                                                               std::uint16_t prefetch_count,
                                                               bool global);

    /// Hands basic.publish with its content to the connection's writer
    /// without waiting; fails if the channel or the connection is closed.
    boost::asio::awaitable<std::expected<void, AmqpError>> publish(
        std::string_view exchange, std::string_view routing_key,
        const amqp_basic_properties_t& properties, std::string_view body);

    /// As `publish`, done before it returns: a caller that numbers its
    /// publishes (confirm tags) under its own lock keeps them in that order.
    std::expected<void, AmqpError> publish_now(std::string_view exchange,
                                               std::string_view routing_key,
                                               const amqp_basic_properties_t& properties,
                                               std::string_view body);

    /// basic.ack for one delivery of this channel's consumer, handed over
    /// without waiting. Nothing goes out once the channel has gone: the
    /// broker delivers the message again, and an acknowledgement on a
    /// channel that took its number since would close that channel.
    void ack(std::uint64_t delivery_tag);

    /// basic.nack for one delivery, back to the queue when `requeue`; as
    /// `ack` once the channel has gone.
    void reject(std::uint64_t delivery_tag, bool requeue);

    /// basic.consume, waiting for consume-ok; each delivery is handed to
    /// `on_delivery` until the channel goes, and then `on_end` is called.
    boost::asio::awaitable<std::expected<void, AmqpError>> consume(std::string_view queue,
                                                                   std::string_view consumer_tag,
                                                                   bool no_ack,
                                                                   DeliveryCallback on_delivery,
                                                                   StreamEndCallback on_end = {});

    /// Whether `queue` exists (queue.declare, passive). The broker closes
    /// the channel when it does not, so ask on a channel of its own.
    boost::asio::awaitable<std::expected<bool, AmqpError>> queue_exists(std::string_view queue);

    /// channel.close, waiting for close-ok.
    boost::asio::awaitable<std::expected<void, AmqpError>> close();

  private:
    // Frames for the connection's writer, dropped once the channel has gone.
    void send(std::string frames);

    std::shared_ptr<Connection> connection_;
    std::uint16_t id_ = 0;
    std::shared_ptr<ChannelLife> life_;
};

}  // namespace quarn::amqp
