#pragma once
// An AMQP 0-9-1 connection on Asio: one TCP socket, the opening handshake
// (SASL PLAIN, tune, virtual host) and the orderly close. The reader,
// writer, heartbeats and channels build on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/error.hpp"
#include "quarn_rabbitmq/frame.hpp"

namespace quarn::amqp {

namespace asio = boost::asio;

struct ConnectionSettings {
    std::string host;
    std::uint16_t port = 5672;
    std::string vhost;
    std::string user;
    std::string password;
    std::uint16_t heartbeat = 30;  // seconds asked of the broker; 0: none
};

/// What connection.tune settled.
struct Tuning {
    std::uint16_t channel_max = 0;
    std::uint32_t frame_max = 0;
    std::uint16_t heartbeat = 0;
};

class Connection {
  public:
    /// Connects and runs the handshake up to connection.open-ok.
    static asio::awaitable<std::expected<std::unique_ptr<Connection>, AmqpError>> open(
        ConnectionSettings settings);

    /// Sends connection.close and waits for close-ok.
    asio::awaitable<std::expected<void, AmqpError>> close();

    const Tuning& tuning() const noexcept { return tuning_; }

  private:
    explicit Connection(asio::ip::tcp::socket socket) noexcept : socket_(std::move(socket)) {}

    asio::awaitable<std::expected<Frame, AmqpError>> read_frame();
    asio::awaitable<std::expected<Method, AmqpError>> read_method(ErrorKind kind);
    asio::awaitable<std::expected<void, AmqpError>> send_method(amqp_method_number_t id,
                                                                const void* record, ErrorKind kind);
    asio::awaitable<std::expected<void, AmqpError>> handshake(const ConnectionSettings& settings);

    asio::ip::tcp::socket socket_;
    FrameReader reader_;
    DecodePool pool_;
    Tuning tuning_;
};

}  // namespace quarn::amqp
