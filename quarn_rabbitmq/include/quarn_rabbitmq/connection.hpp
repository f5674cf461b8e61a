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
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarn_rabbitmq/channel.hpp"
#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/error.hpp"
#include "quarn_rabbitmq/protocol.hpp"

namespace quarn::amqp {

namespace asio = boost::asio;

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

    /// The node connected to, "host:port" ("[v6]:port").
    const std::string& node() const noexcept { return node_; }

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
    // then its events to the channels' handlers and consumers and, last, the
    // replies it finished to their waiters.
    void after_core(bool deadline_added = false);
    void act_on_events();
    // Deliveries of `channel` go to `on_delivery` from now on, until
    // `on_end`; false when the channel is not open.
    bool install_consumer(std::uint16_t channel, DeliveryCallback on_delivery,
                          StreamEndCallback on_end);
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
    using BeforeCall = std::function<std::optional<AmqpError>(Connection&)>;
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
    std::string node_;
    std::atomic<bool> open_{false};
    std::string outbox_;
    bool writing_ = false;
    bool close_armed_ = false;  // the socket closes after the last write or a grace period
    bool counted_ = false;      // in open_connections()
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point armed_{};  // when the timer is set to go off
    std::shared_ptr<detail::ReplyBox> opening_;      // answered when the handshake ends

    // Who hears of each open channel's events; on the strand.
    struct Recipients {
        std::shared_ptr<ChannelHandler> handler;
        DeliveryCallback on_delivery;
        StreamEndCallback on_end;
    };
    std::map<std::uint16_t, Recipients> recipients_;
};

}  // namespace quarn::amqp
