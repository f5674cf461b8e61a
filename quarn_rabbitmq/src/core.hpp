#pragma once
// The AMQP 0-9-1 client protocol without I/O. Bytes from the broker and the
// time go in; bytes to write, deliveries, replies to waiting methods, the
// ends of channels and of the connection, and the next moment to wake come
// out. The Asio connection is only the socket, the strand, the writer and a
// timer around it; tests drive it with scripted frames and a clock.
//
// Everything the broker sends is checked before it is trusted: contents
// arrive only where a method announced them, only of the basic class, never
// longer than announced or than the body limit; tables nest only so deep;
// tune values respect the protocol's minimum frame size; the handshake and
// every synchronous method have a deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_rabbitmq/channel.hpp"
#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/connection.hpp"
#include "quarn_rabbitmq/error.hpp"
#include "quarn_rabbitmq/frame.hpp"
#include "reply_sink.hpp"

namespace quarn::amqp::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// The reason given when connect plus handshake outlast their deadline.
std::string open_timeout_text(std::chrono::milliseconds deadline);

class ProtocolCore {
  public:
    enum class Phase { Handshake, Open, Ended };

    ProtocolCore(ConnectionSettings settings, TimePoint now);
    ProtocolCore(const ProtocolCore&) = delete;
    ProtocolCore& operator=(const ProtocolCore&) = delete;
    ~ProtocolCore();

    Phase phase() const noexcept { return phase_; }
    const Tuning& tuning() const noexcept { return tuning_; }
    /// Why the connection ended, once it has.
    const std::optional<AmqpError>& failure() const noexcept { return failure_; }

    // ---- input ----

    /// Bytes read from the broker.
    void receive(std::string_view bytes, TimePoint now);
    /// Time passed: heartbeats to send or missed, deadlines run out.
    void tick(TimePoint now);
    /// The I/O ended the connection (`error` says how).
    void fail(AmqpError error);
    /// When `tick` has something to do next; nullopt: nothing is due.
    std::optional<TimePoint> next_wake() const;

    // ---- requests, once open ----

    struct OpenedChannel {
        std::uint16_t id = 0;
        std::shared_ptr<ChannelLife> life;
    };
    /// Takes the lowest free channel number and sends channel.open; `reply`
    /// gets channel.open-ok.
    std::expected<OpenedChannel, AmqpError> open_channel(std::shared_ptr<ChannelHandler> handler,
                                                         std::shared_ptr<ReplySink> reply,
                                                         TimePoint now);
    /// Sends a synchronous method (its encoded payload) on a channel, or on
    /// channel 0 (connection.close); `reply` gets `expected`, the one method
    /// that answers it, or the error. Any other reply ends the connection.
    std::optional<AmqpError> call(std::uint16_t channel, std::string_view payload,
                                  amqp_method_number_t expected, std::shared_ptr<ReplySink> reply,
                                  TimePoint now);
    /// Queues frames already built for an open channel (a publish); frames
    /// for a channel that has gone are dropped.
    void send_on_channel(std::uint16_t channel, std::string frames, TimePoint now);
    /// Deliveries of `channel` go to `on_delivery` until it ends.
    bool install_consumer(std::uint16_t channel, DeliveryCallback on_delivery,
                          StreamEndCallback on_end);

    // ---- output ----

    /// Bytes to write, in order; empty when there is nothing.
    std::string take_output() noexcept { return std::exchange(output_, {}); }
    bool has_output() const noexcept { return !output_.empty(); }

    /// A synchronous method's answer, ready for its waiter.
    struct Reply {
        std::shared_ptr<ReplySink> sink;
        ReplySink::Value value;
    };
    /// The answers the last inputs finished, in order. The core never hands
    /// them over itself: the driver does, once the core has returned, so no
    /// waiting task runs, or enters the core again, while the core works.
    std::vector<Reply> take_replies() noexcept { return std::exchange(replies_, {}); }

    struct ChannelState;

  private:
    // The handshake as a resumable step: which method it waits for.
    enum class Awaiting { Start, Tune, OpenOk };

    void on_handshake_method(const Method& method, TimePoint now);
    // The method in `payload` (valid until the next decode), or nullopt once
    // the connection has ended with an error of `kind`.
    std::optional<Method> decode_or_end(std::string_view payload, ErrorKind kind);
    void dispatch(Frame frame, TimePoint now);
    void on_connection_method(const Method& method, TimePoint now);
    void on_channel_method(ChannelState& channel, const Method& method, TimePoint now);
    void on_header(ChannelState& channel, std::string_view payload);
    void on_body(ChannelState& channel, std::string payload);
    void deliver_if_complete(ChannelState& channel);
    void send_method(std::uint16_t channel, amqp_method_number_t id, const void* record,
                     TimePoint now);
    void write(std::string frames, TimePoint now);
    void end_connection(AmqpError error);
    void answer(ChannelState& channel, ReplySink::Value value);

    ConnectionSettings settings_;
    Phase phase_ = Phase::Handshake;
    Awaiting awaiting_ = Awaiting::Start;
    TimePoint handshake_deadline_;
    FrameReader reader_;
    DecodePool pool_;
    Tuning tuning_;
    std::string output_;
    std::vector<Reply> replies_;
    TimePoint last_received_;
    TimePoint last_sent_;
    std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
    std::shared_ptr<ChannelState> closing_;  // channel 0's pending close-ok
    std::optional<AmqpError> failure_;
};

}  // namespace quarn::amqp::detail
