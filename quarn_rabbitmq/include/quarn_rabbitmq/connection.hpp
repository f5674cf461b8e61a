#pragma once
// An AMQP 0-9-1 connection on Asio: one TCP socket, one reader task that
// feeds the protocol core, one serialized writer (a publish's frames are
// never interleaved with another channel's), one timer for heartbeats and
// deadlines. All state lives on the connection's strand; callers hand their
// work to it and wait on their own executor.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarn_rabbitmq/channel.hpp"
#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/error.hpp"

namespace quarn::amqp {

namespace asio = boost::asio;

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

namespace detail {
class ProtocolCore;
class ReplyBox;
class Transport;
}  // namespace detail

/// Connections past their handshake whose socket is still open, in this
/// process (for the service's metrics).
std::size_t open_connections() noexcept;

/// A connection's protocol runs in a core free of I/O (see src/core.hpp);
/// this class is the socket, the strand, the writer and the timer around it.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    /// Connects, runs the handshake up to connection.open-ok (both within
    /// the settings' open deadline) and starts reading and the timer.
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

  private:
    friend class Channel;

    Connection(asio::ip::tcp::socket socket, std::unique_ptr<detail::ProtocolCore> core);

    // The core's open deadline runs from before the look-up: the timer
    // ticks it from the start, and its end cuts the connect short.
    asio::awaitable<std::expected<void, AmqpError>> open_on_strand(std::string host,
                                                                   std::uint16_t port,
                                                                   std::optional<TlsSettings> tls);
    asio::awaitable<std::expected<void, AmqpError>> connect(std::string host, std::uint16_t port,
                                                            std::optional<TlsSettings> tls);
    // An I/O error as the core's input, worded for the phase it ends.
    AmqpError io_error(const boost::system::error_code& ec) const;
    void start();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> timer_loop();
    // After every step of the core: its output to the socket, its end to the
    // socket, (when a deadline was added) its next wake to the timer, and
    // then the replies it finished to their waiters.
    void after_core(bool deadline_added = false);
    void flush_core(bool deadline_added);
    void write_next();
    void close_socket();

    // Runs `f(*this)` on the strand: at once when it is free, queued
    // otherwise. The calling task stays on its own executor, where its
    // cancellation is emitted: a task moved onto the strand would meet its
    // cancellation running on another thread.
    template <class F>
    void on_strand(F&& f) {
        asio::dispatch(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
            std::move(f)(*self);
        });
    }

    // What must happen on the strand before a method goes out (a consumer
    // installed before basic.consume); an error refuses the method.
    using BeforeCall = std::function<std::optional<AmqpError>(detail::ProtocolCore&)>;
    // A synchronous method on a channel: send, then wait for `expected`, the
    // one reply that answers it (the core ends the connection on another).
    asio::awaitable<std::expected<void, AmqpError>> call(std::uint16_t channel, std::string payload,
                                                         amqp_method_number_t expected,
                                                         BeforeCall before = {});
    void send_on_channel(std::uint16_t channel, std::string frames);

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<detail::Transport> transport_;
    std::unique_ptr<detail::ProtocolCore> core_;  // on the strand
    Tuning tuning_;
    std::atomic<bool> open_{false};
    std::string outbox_;
    bool writing_ = false;
    bool close_armed_ = false;  // the socket closes after the last write or a grace period
    bool counted_ = false;      // in open_connections()
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point armed_{};  // when the timer is set to go off
    std::shared_ptr<detail::ReplyBox> opening_;      // answered when the handshake ends
};

}  // namespace quarn::amqp
