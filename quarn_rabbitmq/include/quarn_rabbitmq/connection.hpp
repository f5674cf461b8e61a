#pragma once
// An AMQP 0-9-1 connection on Asio: one TCP socket, one reader task that
// parses frames and routes them to channels, one serialized writer (a
// publish's frames are never interleaved with another channel's),
// heartbeats, and the orderly close. All state lives on the connection's
// strand; callers on any executor hop onto it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarn_rabbitmq/channel.hpp"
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

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    /// Connects, runs the handshake up to connection.open-ok and starts the
    /// reader and the heartbeats.
    static asio::awaitable<std::expected<std::shared_ptr<Connection>, AmqpError>> open(
        ConnectionSettings settings);

    ~Connection();

    /// Sends connection.close and waits for close-ok (or the end of the
    /// connection); every channel fails afterwards.
    asio::awaitable<std::expected<void, AmqpError>> close();

    /// Opens a channel on the lowest free number. Without a handler the
    /// default one (which only logs) is installed.
    asio::awaitable<std::expected<Channel, AmqpError>> open_channel(
        std::shared_ptr<ChannelHandler> handler = {});

    /// False once the broker, the network or `close` ended the connection.
    bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }

    const Tuning& tuning() const noexcept { return tuning_; }

    struct ChannelState;
    struct Reply;
    struct ReplyBox;

  private:
    friend class Channel;

    explicit Connection(asio::ip::tcp::socket socket);

    // Handshake, before the reader runs.
    asio::awaitable<std::expected<Frame, AmqpError>> read_frame();
    asio::awaitable<std::expected<Method, AmqpError>> read_method(ErrorKind kind);
    asio::awaitable<std::expected<void, AmqpError>> send_method_now(amqp_method_number_t id,
                                                                    const void* record,
                                                                    ErrorKind kind);
    asio::awaitable<std::expected<void, AmqpError>> handshake(const ConnectionSettings& settings);

    // Running, on the strand.
    void start();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> heartbeat_loop();
    void enqueue(std::string frames);
    void write_next();
    void dispatch(Frame frame);
    void dispatch_connection_method(const Method& method);
    void dispatch_channel_method(ChannelState& channel, const Method& method);
    void fail(AmqpError error);

    // Steps that must run on the strand; the caller keeps the connection
    // alive while it awaits them, or runs them after hopping onto it.
    asio::awaitable<void> close_after_writes(std::string reason);
    std::optional<AmqpError> register_now(std::uint16_t channel, std::shared_ptr<ReplyBox> box,
                                          std::string frame);
    std::pair<std::uint16_t, std::shared_ptr<ChannelLife>> register_channel(
        std::shared_ptr<ChannelHandler> handler);
    void enqueue_on_channel(std::uint16_t channel, std::string frames);
    asio::awaitable<bool> install_consumer(std::uint16_t channel, DeliveryCallback on_delivery,
                                           StreamEndCallback on_end);

    // A synchronous method on a channel: send, then wait for its reply.
    asio::awaitable<std::expected<Reply, AmqpError>> call(std::uint16_t channel,
                                                          std::string payload);

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::tcp::socket socket_;
    FrameReader reader_;
    DecodePool pool_;
    Tuning tuning_;
    std::atomic<bool> open_{false};
    std::string outbox_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point last_received_;
    std::chrono::steady_clock::time_point last_sent_;
    asio::steady_timer heartbeat_timer_;
    std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
    std::shared_ptr<ChannelState> closing_;  // channel 0's pending close-ok
    std::optional<AmqpError> failure_;
};

}  // namespace quarn::amqp
