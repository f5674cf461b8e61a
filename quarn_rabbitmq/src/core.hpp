#pragma once
// The AMQP 0-9-1 client protocol without I/O. Bytes from the broker and the
// time go in; bytes to write, events (replies to waiting methods,
// deliveries, what the broker tells a channel, the ends of channels and
// consumers) and the next moment to wake come out, as values. The Asio
// connection is only the socket, the strand, the writer and a timer around
// it, and acts on the events once the core has returned; tests drive it
// with scripted frames and a clock.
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
#include <utility>
#include <variant>
#include <vector>

#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/error.hpp"
#include "quarn_rabbitmq/frame.hpp"
#include "quarn_rabbitmq/protocol.hpp"
#include "reply_sink.hpp"

namespace quarn::amqp::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// What the core tells the connection around it.
namespace event {

/// A synchronous method's answer, for its waiter.
struct Replied {
    std::shared_ptr<ReplySink> sink;
    ReplySink::Value value;
    friend bool operator==(const Replied&, const Replied&) = default;
};
/// A message for the channel's consumer.
struct Delivered {
    std::uint16_t channel = 0;
    Delivery delivery;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Acked {
    std::uint16_t channel = 0;
    std::uint64_t delivery_tag = 0;
    bool multiple = false;
    friend bool operator==(const Acked&, const Acked&) = default;
};
struct Nacked {
    std::uint16_t channel = 0;
    std::uint64_t delivery_tag = 0;
    bool multiple = false;
    friend bool operator==(const Nacked&, const Nacked&) = default;
};
/// A published message the broker could not route.
struct Returned {
    std::uint16_t channel = 0;
    std::uint16_t reply_code = 0;
    std::string reply_text;
    std::string exchange;
    std::string routing_key;
    friend bool operator==(const Returned&, const Returned&) = default;
};
/// channel.flow, already answered.
struct Flow {
    std::uint16_t channel = 0;
    bool active = true;
    friend bool operator==(const Flow&, const Flow&) = default;
};
/// The broker cancelled the channel's consumer (answered when it asked).
struct Cancelled {
    std::uint16_t channel = 0;
    std::string consumer_tag;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
/// The broker's reason for closing a channel; the method is the one it refused.
struct BrokerClose {
    std::uint16_t reply_code = 0;
    std::string reply_text;
    std::uint16_t class_id = 0;
    std::uint16_t method_id = 0;
    friend bool operator==(const BrokerClose&, const BrokerClose&) = default;
};
/// The channel is gone: closed by the broker (with its reason), by its
/// close-ok, or with the connection. Nothing more of it comes out.
struct ChannelClosed {
    std::uint16_t channel = 0;
    std::optional<BrokerClose> by_broker;
    friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
/// The channel's consumer gets nothing more.
struct ConsumerEnded {
    std::uint16_t channel = 0;
    friend bool operator==(const ConsumerEnded&, const ConsumerEnded&) = default;
};
/// connection.blocked, with the broker's reason, or connection.unblocked.
struct Blocked {
    bool blocked = true;
    std::string reason;
    friend bool operator==(const Blocked&, const Blocked&) = default;
};

}  // namespace event

using CoreEvent = std::variant<event::Replied, event::Delivered, event::Acked, event::Nacked,
                               event::Returned, event::Flow, event::Cancelled, event::ChannelClosed,
                               event::ConsumerEnded, event::Blocked>;

/// One line, for test failures.
std::string describe(const CoreEvent& event);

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
    std::expected<OpenedChannel, AmqpError> open_channel(std::shared_ptr<ReplySink> reply,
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
    /// From now on the channel's deliveries come out, and the end of its
    /// consumer once it ends; false when the channel is not open.
    bool install_consumer(std::uint16_t channel);

    // ---- output ----

    /// Bytes to write, in order; empty when there is nothing.
    std::string take_output() noexcept { return std::exchange(output_, {}); }
    bool has_output() const noexcept { return !output_.empty(); }

    /// What the last inputs brought, in order. The core never acts on them
    /// itself: the driver does, once the core has returned, so no handler or
    /// waiting task runs, or enters the core again, while the core works.
    std::vector<CoreEvent> take_events() noexcept { return std::exchange(events_, {}); }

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
    void emit(CoreEvent event) { events_.push_back(std::move(event)); }
    // The channel is gone: events, its life's flag, its consumer's end.
    void end_channel(ChannelState& channel, std::optional<event::BrokerClose> by_broker);
    void end_consumer(ChannelState& channel);

    ConnectionSettings settings_;
    Phase phase_ = Phase::Handshake;
    Awaiting awaiting_ = Awaiting::Start;
    TimePoint handshake_deadline_;
    FrameReader reader_;
    DecodePool pool_;
    Tuning tuning_;
    std::string output_;
    std::vector<CoreEvent> events_;
    TimePoint last_received_;
    TimePoint last_sent_;
    std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
    std::shared_ptr<ChannelState> closing_;  // channel 0's pending close-ok
    std::optional<AmqpError> failure_;
};

}  // namespace quarn::amqp::detail
