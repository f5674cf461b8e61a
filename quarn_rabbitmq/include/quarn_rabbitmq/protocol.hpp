#pragma once
// The plain values of a broker connection, free of Asio, shared by the
// protocol core and the connection around it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::amqp {

/// What the client holds the broker to.
struct ClientLimits {
    /// A message announcing a larger body ends the connection: RabbitMQ's
    /// own default maximum message size.
    std::uint64_t max_body_size = 128ull * 1024 * 1024;
    /// TCP connect plus the handshake up to connection.open-ok.
    std::chrono::milliseconds open_deadline{std::chrono::seconds(30)};
    /// The reply to a synchronous method (channel.open, qos, close, ...).
    std::chrono::milliseconds reply_deadline{std::chrono::seconds(30)};
};

/// TLS to the broker: its certificate is always verified, and its name
/// against the host connected to.
struct TlsSettings {
    /// PEM file of the CAs to trust; empty: the system's store.
    std::string ca_file;
};

struct ConnectionSettings {
    std::string host;
    std::uint16_t port = 5672;
    std::string vhost;
    std::string user;
    std::string password;
    std::uint16_t heartbeat = 30;  // seconds asked of the broker; 0: none
    ClientLimits limits;
    std::optional<TlsSettings> tls;  // plain TCP when absent
};

/// What connection.tune settled.
struct Tuning {
    std::uint16_t channel_max = 0;
    std::uint32_t frame_max = 0;
    std::uint16_t heartbeat = 0;
};

/// A message the broker delivered to a consumer.
struct Delivery {
    std::uint64_t delivery_tag = 0;
    std::string exchange;
    std::string routing_key;
    std::string correlation_id;  // empty when the message has none
    std::string reply_to;
    std::string body;
    /// The header "x-delivery-count" a quorum queue adds to a message it
    /// delivers again: how many deliveries came before. 0 when absent.
    std::uint64_t delivery_count = 0;
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

/// Whether a channel is still open, readable from any thread: the
/// connection sets it when the channel goes.
struct ChannelLife {
    std::atomic<bool> closed{false};
};

}  // namespace quarn::amqp
