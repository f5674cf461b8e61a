/*
 * Runs the client half of an AMQP 0-9-1 connection as a state machine that never waits: receive
 * cuts bytes into frames, dispatch routes them by phase and channel number to a handler, and the
 * handlers append to output_ and events_ for the caller to drain. The phase moves from Handshake
 * to Open to Ended, or straight to Ended, and nothing leaves Ended. Channels live in channels_,
 * each with at most one waiting reply and one half-read message, while a close request on channel
 * 0 lives in closing_. Fatal errors meet in end_connection, which closes the channels and answers
 * their waiters. No lock is taken here, so calls on one core must not overlap.
 */
#include "core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bytes.hpp"
#include "quarn_observability/log.hpp"

namespace quarn::amqp::detail {

namespace {

// Signed fields can hold a negative number, which is no count: -1 becomes 0 here, where a bare
// cast would give 18446744073709551615.
template <class Integer>
std::uint64_t count_of(Integer n) {
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// "x-delivery-count" as RabbitMQ writes it (a signed long) or as any other
// integer; 0 when absent or not a count.
std::uint64_t delivery_count_in(const amqp_table_t& headers) {
    for (int i = 0; i < headers.num_entries; ++i) {
        const amqp_table_entry_t& entry = headers.entries[i];
        // The first entry with this key decides the result: if its kind is not an integer the
        // answer is 0, and later entries are not looked at.
        if (text_of(entry.key) != "x-delivery-count") continue;
        const auto& v = entry.value.value;
        // The value is a union and kind tells which member is set, so each case reads only the
        // member of its own width.
        switch (entry.value.kind) {
            case AMQP_FIELD_KIND_I8:
                return count_of(v.i8);
            case AMQP_FIELD_KIND_U8:
                return count_of(v.u8);
            case AMQP_FIELD_KIND_I16:
                return count_of(v.i16);
            case AMQP_FIELD_KIND_U16:
                return count_of(v.u16);
            case AMQP_FIELD_KIND_I32:
                return count_of(v.i32);
            case AMQP_FIELD_KIND_U32:
                return count_of(v.u32);
            case AMQP_FIELD_KIND_I64:
                return count_of(v.i64);
            case AMQP_FIELD_KIND_U64:
                return count_of(v.u64);
            default:
                return 0;
        }
    }
    return 0;
}

constexpr std::string_view kLogTarget = "quarn_rabbitmq";

// The client's own limits; the broker may ask for less.
constexpr std::uint32_t kClientFrameMax = 131072;
constexpr std::uint16_t kClientChannelMax = 2047;

// Zero means "no limit" for a tune value, so a plain minimum would let 0 win over a real limit.
// With one side 0 the other side's value holds: 131072 against 0 gives 131072. With both set the
// smaller holds: 2047 against 100 gives 100. Only 0 against 0 stays 0.
template <class T>
T negotiate(T client, T server) {
    if (client == 0 || server == 0) return std::max(client, server);
    return std::min(client, server);
}

// Returns an owned string such as "404: no such queue", so the reason can outlive the decoded
// method that `text` points into.
std::string reply_text(std::uint16_t code, amqp_bytes_t text) {
    return fmt::format("{}: {}", code, text_of(text));
}

// The methods that answer a synchronous request on a channel.
bool is_reply(amqp_method_number_t id) {
    // A method listed here is merely some reply; on_channel_method still compares it with the one
    // the channel expects. A reply that is not listed counts as unexpected and ends the
    // connection, so a new kind of synchronous call needs its answer added here.
    switch (id) {
        case AMQP_CHANNEL_OPEN_OK_METHOD:
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
        case AMQP_CONFIRM_SELECT_OK_METHOD:
        case AMQP_QUEUE_DECLARE_OK_METHOD:
        case AMQP_BASIC_QOS_OK_METHOD:
        case AMQP_BASIC_CONSUME_OK_METHOD:
        case AMQP_BASIC_CANCEL_OK_METHOD:
        case AMQP_CONNECTION_CLOSE_OK_METHOD:
            return true;
        default:
            return false;
    }
}

// The protocol's own spelling, "basic.qos", from librabbitmq's
// "AMQP_BASIC_QOS_METHOD".
std::string method_name(amqp_method_number_t id) {
    // The library returns null for an id it does not know. The empty view then fails the prefix
    // test, and the fallback prints the two halves of the id, class and method: 0x00630007 reads
    // "method 99.7".
    const char* raw = amqp_method_name(id);
    std::string_view name = raw != nullptr ? raw : "";
    constexpr std::string_view prefix = "AMQP_", suffix = "_METHOD";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) {
        return fmt::format("method {}.{}", id >> 16, id & 0xFFFF);
    }
    // Only the first underscore separates class from method, so it becomes a dot and later ones
    // become dashes: "AMQP_BASIC_CONSUME_OK_METHOD" is cut to "BASIC_CONSUME_OK" and comes out as
    // "basic.consume-ok".
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::string out;
    bool dotted = false;
    for (const char c : name) {
        if (c == '_') {
            out += dotted ? '-' : '.';
            dotted = true;
        } else {
            // Lowered by hand for A to Z, so the result does not depend on the process locale.
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return out;
}

// Whole seconds where they are whole: the default reads "30 s".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

}  // namespace

std::string open_timeout_text(std::chrono::milliseconds deadline) {
    return fmt::format("no connection.open-ok within {}", duration_text(deadline));
}

// Everything the core remembers about one channel. It is held by shared_ptr because a handler may
// remove its own channel from channels_ while still working on it. The same type serves channel
// 0's close request, which uses only the reply fields.
struct ProtocolCore::ChannelState {
    std::uint16_t id = 0;
    // Shared with whoever opened the channel, so its closed flag can still be read after this
    // state is gone.
    std::shared_ptr<ChannelLife> life = std::make_shared<ChannelLife>();
    std::shared_ptr<ReplySink> pending;  // at most one synchronous method
    // Used only to name the request when its reply is overdue; matching the reply goes by
    // expected_reply.
    amqp_method_number_t pending_method = 0;
    amqp_method_number_t expected_reply = 0;
    // Means something only while `pending` is set; tick and next_wake check `pending` first.
    TimePoint reply_due{};
    bool consuming = false;
    // A message being assembled from deliver (or return), header and body.
    enum class Content { None, AwaitHeader, AwaitBody } content = Content::None;
    std::optional<Delivery> incoming;  // empty for a returned message
    // Body bytes still to come, set from the content header and counted down by each body frame.
    // The message is complete when it reaches 0.
    std::uint64_t body_left = 0;
};

// The visitor needs one overload for each alternative of CoreEvent, so a new event type that no
// overload accepts fails to compile here.
std::string describe(const CoreEvent& event) {
    struct Text {
        std::string operator()(const event::Replied& e) const {
            return e.value ? fmt::format("replied {}", method_name(*e.value))
                           : fmt::format("replied error {}", e.value.error().to_string());
        }
        std::string operator()(const event::Delivered& e) const {
            return fmt::format("delivered on {}: tag {}, {} bytes", e.channel,
                               e.delivery.delivery_tag, e.delivery.body.size());
        }
        std::string operator()(const event::Acked& e) const {
            return fmt::format("acked on {}: {}{}", e.channel, e.delivery_tag,
                               e.multiple ? " and before" : "");
        }
        std::string operator()(const event::Nacked& e) const {
            return fmt::format("nacked on {}: {}{}", e.channel, e.delivery_tag,
                               e.multiple ? " and before" : "");
        }
        std::string operator()(const event::Returned& e) const {
            return fmt::format("returned on {}: {} {} ({} {})", e.channel, e.reply_code,
                               e.reply_text, e.exchange, e.routing_key);
        }
        std::string operator()(const event::Flow& e) const {
            return fmt::format("flow on {}: {}", e.channel, e.active);
        }
        std::string operator()(const event::Cancelled& e) const {
            return fmt::format("cancelled on {}: {}", e.channel, e.consumer_tag);
        }
        std::string operator()(const event::ChannelClosed& e) const {
            if (!e.by_broker) return fmt::format("channel {} closed", e.channel);
            return fmt::format("channel {} closed by the broker: {} {}", e.channel,
                               e.by_broker->reply_code, e.by_broker->reply_text);
        }
        std::string operator()(const event::ConsumerEnded& e) const {
            return fmt::format("consumer on {} ended", e.channel);
        }
        std::string operator()(const event::Blocked& e) const {
            return e.blocked ? fmt::format("blocked: {}", e.reason) : std::string("unblocked");
        }
    };
    return std::visit(Text{}, event);
}

// The handshake deadline is read from settings_, not from the moved-from parameter; this works
// because settings_ is declared before the deadline and so is initialised first.
ProtocolCore::ProtocolCore(ConnectionSettings settings, TimePoint now)
    : settings_(std::move(settings)),
      handshake_deadline_(now + settings_.limits.open_deadline),
      last_received_(now),
      last_sent_(now) {
    // The client speaks first in AMQP: the broker sends connection.start only after it has read
    // this header, so the output is non-empty from construction on.
    output_.append(kProtocolHeader);
}

ProtocolCore::~ProtocolCore() = default;

// ---- input ----

void ProtocolCore::receive(std::string_view bytes, TimePoint now) {
    if (phase_ == Phase::Ended) return;
    // Any bytes count as a sign of life, even part of a frame, so a busy broker need not send
    // heartbeats to be seen as alive.
    last_received_ = now;
    reader_.append(bytes);
    // One read may hold several frames or only part of one. The phase is checked again for each
    // frame because a handler may have ended the connection, and what follows is then left unread.
    while (phase_ != Phase::Ended) {
        auto frame = reader_.next();
        if (!frame) {
            end_connection(
                {phase_ == Phase::Handshake ? ErrorKind::ConnectionOpen : ErrorKind::Network,
                 std::string(describe(frame.error()))});
            return;
        }
        // No error and no frame: the reader has only the start of a frame and keeps it until more
        // bytes are appended.
        if (!*frame) return;
        dispatch(std::move(**frame), now);
    }
}

// Deadlines are tested with >=, so waking exactly at the moment next_wake gave is enough. The
// order matters: an overdue reply ends the connection before heartbeats are looked at, and each
// ending returns at once, since end_connection empties channels_ and the loop over it could not go
// on.
void ProtocolCore::tick(TimePoint now) {
    if (phase_ == Phase::Ended) return;
    if (phase_ == Phase::Handshake) {
        if (now >= handshake_deadline_) {
            end_connection(
                {ErrorKind::ConnectionOpen, open_timeout_text(settings_.limits.open_deadline)});
        }
        return;
    }
    // Ending the connection here still answers the close request with close-ok, through
    // end_connection; the timeout error is what failure_ and the other channels' waiters get.
    if (closing_ && closing_->pending && now >= closing_->reply_due) {
        end_connection(
            {ErrorKind::ConnectionUsage,
             fmt::format("no reply to {} within {}", method_name(closing_->pending_method),
                         duration_text(settings_.limits.reply_deadline))});
        return;
    }
    for (const auto& [id, channel] : channels_) {
        if (channel->pending && now >= channel->reply_due) {
            end_connection({ErrorKind::ChannelUsage,
                            fmt::format("no reply to {} on channel {} within {}",
                                        method_name(channel->pending_method), id,
                                        duration_text(settings_.limits.reply_deadline))});
            return;
        }
    }
    if (tuning_.heartbeat == 0) return;
    // With a heartbeat of 60 s, a beat goes out once nothing has been queued for 30 s, and the
    // broker is given up after more than 120 s of silence. Other output puts the beat off, because
    // write and send_method also move last_sent_.
    const auto interval = std::chrono::seconds(tuning_.heartbeat);
    if (now - last_received_ > 2 * interval) {
        end_connection({ErrorKind::Network, "missed heartbeats from the broker"});
        return;
    }
    if (now - last_sent_ >= interval / 2) {
        std::string beat;
        append_heartbeat(beat);
        write(std::move(beat), now);
    }
}

// Has to mirror the conditions in tick: a deadline tested there but not considered here would be
// noticed only when something else caused a wake-up.
std::optional<TimePoint> ProtocolCore::next_wake() const {
    if (phase_ == Phase::Ended) return std::nullopt;
    if (phase_ == Phase::Handshake) return handshake_deadline_;
    std::optional<TimePoint> next;
    const auto consider = [&next](TimePoint t) {
        if (!next || t < *next) next = t;
    };
    if (closing_ && closing_->pending) consider(closing_->reply_due);
    for (const auto& [id, channel] : channels_) {
        if (channel->pending) consider(channel->reply_due);
    }
    if (tuning_.heartbeat != 0) {
        const auto interval = std::chrono::seconds(tuning_.heartbeat);
        consider(last_sent_ + interval / 2);
        // tick gives up only when the silence is strictly longer than two intervals, so a wake-up
        // at exactly that point would find nothing to do. The extra millisecond puts it past the
        // limit: 120.001 s for a heartbeat of 60 s.
        consider(last_received_ + 2 * interval + std::chrono::milliseconds(1));
    }
    return next;
}

void ProtocolCore::fail(AmqpError error) {
    end_connection(std::move(error));
}

// The one way into Ended. The first error wins: a later call returns at once, so failure_ keeps
// the original cause and no channel is reported closed twice. Output already queued stays, which
// lets a close-ok queued just before still be taken and written.
void ProtocolCore::end_connection(AmqpError error) {
    if (phase_ == Phase::Ended) return;
    phase_ = Phase::Ended;
    failure_ = error;
    // Emptying channels_ also makes send_on_channel and install_consumer refuse from here on.
    const auto channels = std::exchange(channels_, {});
    for (const auto& [id, channel] : channels) {
        // The events come in a fixed order for each channel, lowest number first: ChannelClosed,
        // then ConsumerEnded if it was consuming, then the error for its waiter.
        end_channel(*channel, std::nullopt);
        answer(*channel, std::unexpected(error));
    }
    if (auto closing = std::exchange(closing_, nullptr)) {
        // An ended connection is as closed as a close-ok could make it.
        answer(*closing, AMQP_CONNECTION_CLOSE_OK_METHOD);
    }
}

void ProtocolCore::answer(ChannelState& channel, ReplySink::Value value) {
    // Taking the sink out clears `pending`, so one request is answered at most once and the
    // channel is free for the next. Without a waiter this does nothing.
    if (auto sink = std::exchange(channel.pending, nullptr)) {
        emit(event::Replied{std::move(sink), std::move(value)});
    }
}

void ProtocolCore::end_channel(ChannelState& channel, std::optional<event::BrokerClose> by_broker) {
    // Publishes fail from now on, on any thread.
    channel.life->closed.store(true, std::memory_order_release);
    emit(event::ChannelClosed{channel.id, std::move(by_broker)});
    end_consumer(channel);
}

void ProtocolCore::end_consumer(ChannelState& channel) {
    // The exchange makes the end come out once for each installed consumer: after a basic.cancel
    // has ended it, closing the channel emits no second ConsumerEnded.
    if (std::exchange(channel.consuming, false)) emit(event::ConsumerEnded{channel.id});
}

std::optional<Method> ProtocolCore::decode_or_end(std::string_view payload, ErrorKind kind) {
    // Decoded methods may point into the pool, so this reset makes the previous one invalid.
    // Handlers copy the strings they keep into events or channel state.
    pool_.reset();
    auto method = decode_method(payload, pool_);
    if (method) return *method;
    end_connection({kind, std::move(method.error().text)});
    return std::nullopt;
}

void ProtocolCore::dispatch(Frame frame, TimePoint now) {
    // Its arrival was already noted in receive, so there is nothing left to do in any phase.
    if (frame.type == FrameType::Heartbeat) return;
    if (phase_ == Phase::Handshake) {
        if (frame.type != FrameType::Method || frame.channel != 0) {
            end_connection({ErrorKind::ConnectionOpen, "unexpected frame during the handshake"});
            return;
        }
        if (const auto method = decode_or_end(frame.payload, ErrorKind::ConnectionOpen)) {
            on_handshake_method(*method, now);
        }
        return;
    }
    if (frame.channel == 0) {
        if (frame.type != FrameType::Method) {
            end_connection({ErrorKind::Network, "content on channel 0"});
            return;
        }
        if (const auto method = decode_or_end(frame.payload, ErrorKind::Network)) {
            on_connection_method(*method, now);
        }
        return;
    }
    // Frames for a channel this side has let go (or never had) are dropped
    // unread: nothing of theirs is kept.
    const auto it = channels_.find(frame.channel);
    if (it == channels_.end()) return;
    // A copy of the shared_ptr, not a reference into the map: channel.close, close-ok and
    // end_connection all remove the entry while the handler still uses the state.
    const auto channel = it->second;
    switch (frame.type) {
        case FrameType::Method: {
            // On one channel the frames of a message must follow each other without a method
            // between them. The check is per channel, so messages on different channels may still
            // interleave.
            if (channel->content != ChannelState::Content::None) {
                end_connection(
                    {ErrorKind::Network,
                     fmt::format("method on channel {} before its content ended", channel->id)});
                return;
            }
            if (const auto method = decode_or_end(frame.payload, ErrorKind::Network)) {
                on_channel_method(*channel, *method, now);
            }
            return;
        }
        case FrameType::Header:
            on_header(*channel, frame.payload);
            return;
        case FrameType::Body:
            on_body(*channel, std::move(frame.payload));
            return;
        case FrameType::Heartbeat:
            return;
    }
}

void ProtocolCore::on_handshake_method(const Method& method, TimePoint now) {
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto& close = method.as<amqp_connection_close_t>();
        amqp_connection_close_ok_t ok{};
        // Queued before the connection ends, because send_method itself does not look at the phase
        // and the answer must already be in output_ when the caller drains it.
        send_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok, now);
        end_connection({ErrorKind::ConnectionOpen, reply_text(close.reply_code, close.reply_text)});
        return;
    }
    // Each step accepts one method, answers it and moves awaiting_ on. A wrong method breaks out
    // of the switch to the error at the end, so steps can be neither skipped nor repeated.
    switch (awaiting_) {
        case Awaiting::Start: {
            if (method.id != AMQP_CONNECTION_START_METHOD) break;
            // SASL PLAIN: authorisation identity (empty), user, password.
            std::string response;
            // Appended as single characters because a string literal would stop at the zero byte.
            // User "app" with password "pw" gives 7 bytes: zero, app, zero, pw.
            response += '\0';
            response += settings_.user;
            response += '\0';
            response += settings_.password;
            // Ask the broker to say why it refuses a login instead of just
            // closing, and to tell a consumer it cancels (its queue deleted,
            // or the queue's node gone) instead of just going quiet.
            std::array<amqp_table_entry_t, 2> capability{};
            capability[0].key = bytes_of("authentication_failure_close");
            capability[1].key = bytes_of("consumer_cancel_notify");
            for (auto& c : capability) {
                c.value.kind = AMQP_FIELD_KIND_BOOLEAN;
                c.value.value.boolean = 1;
            }
            // The capabilities form a table inside the client properties table. Both tables and
            // `response` are locals that start_ok only points to, so they must live until
            // send_method has encoded the record.
            amqp_table_entry_t capabilities{};
            capabilities.key = bytes_of("capabilities");
            capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
            capabilities.value.value.table =
                amqp_table_t{static_cast<int>(capability.size()), capability.data()};
            amqp_connection_start_ok_t start_ok{};
            start_ok.client_properties = amqp_table_t{1, &capabilities};
            start_ok.mechanism = bytes_of("PLAIN");
            start_ok.response = bytes_of(response);
            start_ok.locale = bytes_of("en_US");
            send_method(0, AMQP_CONNECTION_START_OK_METHOD, &start_ok, now);
            awaiting_ = Awaiting::Tune;
            return;
        }
        case Awaiting::Tune: {
            if (method.id != AMQP_CONNECTION_TUNE_METHOD) break;
            const auto& offered = method.as<amqp_connection_tune_t>();
            // 0 means no limit; anything else below the protocol's minimum
            // frame size cannot carry a method (and would wrap the body split).
            if (offered.frame_max != 0 && offered.frame_max < kMinFrameMax) {
                end_connection({ErrorKind::ConnectionOpen,
                                fmt::format("connection.tune: frame_max {} is below the "
                                            "protocol's minimum of {}",
                                            offered.frame_max, kMinFrameMax)});
                return;
            }
            // The client's channel and frame limits are not 0, so those two results never are
            // either. The heartbeat can be 0, when both sides say 0, and then tick neither sends
            // beats nor misses them.
            tuning_.channel_max = negotiate(kClientChannelMax, offered.channel_max);
            tuning_.frame_max = negotiate(kClientFrameMax, offered.frame_max);
            tuning_.heartbeat = negotiate(settings_.heartbeat, offered.heartbeat);
            amqp_connection_tune_ok_t tune_ok{tuning_.channel_max, tuning_.frame_max,
                                              tuning_.heartbeat};
            send_method(0, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok, now);
            // Set before the receive loop asks for the next frame, so what follows the tune is
            // held to the agreed size.
            reader_.set_frame_max(tuning_.frame_max);
            // tune-ok has no reply of its own, so connection.open follows at once and both go out
            // together.
            amqp_connection_open_t open{};
            open.virtual_host = bytes_of(settings_.vhost);
            open.capabilities = bytes_of("");
            send_method(0, AMQP_CONNECTION_OPEN_METHOD, &open, now);
            awaiting_ = Awaiting::OpenOk;
            return;
        }
        case Awaiting::OpenOk:
            if (method.id != AMQP_CONNECTION_OPEN_OK_METHOD) break;
            phase_ = Phase::Open;
            // Both heartbeat clocks start from here, so time spent in the handshake does not count
            // as silence.
            last_received_ = last_sent_ = now;
            return;
    }
    end_connection({ErrorKind::ConnectionOpen,
                    fmt::format("unexpected {} during the handshake", method_name(method.id))});
}

void ProtocolCore::on_connection_method(const Method& method, TimePoint now) {
    switch (method.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto& close = method.as<amqp_connection_close_t>();
            const std::string reason = reply_text(close.reply_code, close.reply_text);
            amqp_connection_close_ok_t ok{};
            send_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok, now);
            QP_WARN(kLogTarget, "connection closed by the broker: {}", reason);
            end_connection({ErrorKind::ConnectionClose, reason});
            return;
        }
        // end_connection turns this into the close-ok answer for the waiter in closing_; requests
        // still waiting on other channels get the error instead.
        case AMQP_CONNECTION_CLOSE_OK_METHOD:
            end_connection({ErrorKind::ConnectionClose, "connection closed"});
            return;
        case AMQP_CONNECTION_BLOCKED_METHOD:
            emit(event::Blocked{
                true, std::string(text_of(method.as<amqp_connection_blocked_t>().reason))});
            return;
        case AMQP_CONNECTION_UNBLOCKED_METHOD:
            emit(event::Blocked{false, {}});
            return;
        default:
            end_connection({ErrorKind::Network,
                            fmt::format("unexpected {} on channel 0", method_name(method.id))});
            return;
    }
}

void ProtocolCore::on_channel_method(ChannelState& channel, const Method& method, TimePoint now) {
    switch (method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto& d = method.as<amqp_basic_deliver_t>();
            // The last three fields are filled in later, from the header and body frames. Nothing
            // is emitted yet: the message comes out only from deliver_if_complete.
            channel.incoming = Delivery{d.delivery_tag,
                                        std::string(text_of(d.exchange)),
                                        std::string(text_of(d.routing_key)),
                                        {},
                                        {},
                                        {}};
            channel.content = ChannelState::Content::AwaitHeader;
            return;
        }
        case AMQP_BASIC_RETURN_METHOD: {
            const auto& r = method.as<amqp_basic_return_t>();
            emit(event::Returned{channel.id, r.reply_code, std::string(text_of(r.reply_text)),
                                 std::string(text_of(r.exchange)),
                                 std::string(text_of(r.routing_key))});
            // An empty `incoming` makes on_header and on_body count the content without storing
            // it. The event above is already complete, since it carries only what the method says.
            channel.incoming.reset();  // its content is read past
            channel.content = ChannelState::Content::AwaitHeader;
            return;
        }
        case AMQP_BASIC_ACK_METHOD: {
            const auto& a = method.as<amqp_basic_ack_t>();
            emit(event::Acked{channel.id, a.delivery_tag, a.multiple != 0});
            return;
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto& n = method.as<amqp_basic_nack_t>();
            emit(event::Nacked{channel.id, n.delivery_tag, n.multiple != 0});
            return;
        }
        case AMQP_CHANNEL_FLOW_METHOD: {
            const bool active = method.as<amqp_channel_flow_t>().active != 0;
            emit(event::Flow{channel.id, active});
            // The answer repeats the broker's setting. The core does not hold back output itself
            // when the flow is off; that is left to whoever handles the event.
            amqp_channel_flow_ok_t ok{active ? amqp_boolean_t{1} : amqp_boolean_t{0}};
            send_method(channel.id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok, now);
            return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
            const auto& c = method.as<amqp_basic_cancel_t>();
            emit(event::Cancelled{channel.id, std::string(text_of(c.consumer_tag))});
            if (c.nowait == 0) {
                amqp_basic_cancel_ok_t ok{c.consumer_tag};
                send_method(channel.id, AMQP_BASIC_CANCEL_OK_METHOD, &ok, now);
            }
            // The consumer is gone on the broker: its stream ends, so its
            // owner starts over. The channel itself stays open.
            end_consumer(channel);
            return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto& c = method.as<amqp_channel_close_t>();
            // Copied for the event. reply_text below may still read `c`, because nothing is
            // decoded in between and the pool is untouched.
            const std::string text(text_of(c.reply_text));
            amqp_channel_close_ok_t ok{};
            send_method(channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok, now);
            // Removed from the map before the events are emitted, so the number is free for
            // open_channel as soon as the core returns. `keep` holds the state for the two calls
            // that follow.
            const auto keep = channels_.at(channel.id);
            channels_.erase(channel.id);
            end_channel(*keep, event::BrokerClose{c.reply_code, text, c.class_id, c.method_id});
            answer(*keep, std::unexpected(AmqpError{ErrorKind::ChannelClose,
                                                    reply_text(c.reply_code, c.reply_text)}));
            return;
        }
        default:
            // A reply that nobody waits for falls through to the error below, because it means the
            // two sides no longer agree on the channel's state.
            if (is_reply(method.id) && channel.pending) {
                if (method.id != channel.expected_reply) {
                    end_connection(
                        {ErrorKind::Network, fmt::format("{} on channel {} while waiting for {}",
                                                         method_name(method.id), channel.id,
                                                         method_name(channel.expected_reply))});
                    return;
                }
                const auto keep = channels_.at(channel.id);
                // Only close-ok takes the channel away. ChannelClosed and ConsumerEnded are then
                // queued ahead of the waiter's answer, so the driver has handled the end of the
                // channel by the time the waiter hears of it.
                if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
                    channels_.erase(channel.id);
                    end_channel(*keep, std::nullopt);
                }
                answer(*keep, method.id);
                return;
            }
            end_connection({ErrorKind::Network, fmt::format("unexpected {} on channel {}",
                                                            method_name(method.id), channel.id)});
            return;
    }
}

void ProtocolCore::on_header(ChannelState& channel, std::string_view payload) {
    if (channel.content != ChannelState::Content::AwaitHeader) {
        end_connection({ErrorKind::Network,
                        fmt::format("content header on channel {} without a method announcing it",
                                    channel.id)});
        return;
    }
    pool_.reset();
    auto header = decode_content_header(payload, pool_);
    if (!header) {
        end_connection(header.error());
        return;
    }
    // Checked before a single body byte is stored, so an oversized message costs no memory for its
    // content. A body of exactly the limit passes, and returned messages are held to the same
    // limit.
    if (header->body_size > settings_.limits.max_body_size) {
        end_connection(
            {ErrorKind::Network,
             fmt::format("message of {} bytes on channel {}, above the limit of {}",
                         header->body_size, channel.id, settings_.limits.max_body_size)});
        return;
    }
    channel.body_left = header->body_size;
    channel.content = ChannelState::Content::AwaitBody;
    // The properties point into the pool, so the wanted ones are copied out now. A property's
    // field has meaning only when its bit in _flags is set.
    if (channel.incoming && header->properties != nullptr) {
        const auto& p = *header->properties;
        if ((p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0) {
            channel.incoming->correlation_id = std::string(text_of(p.correlation_id));
        }
        if ((p._flags & AMQP_BASIC_REPLY_TO_FLAG) != 0) {
            channel.incoming->reply_to = std::string(text_of(p.reply_to));
        }
        if ((p._flags & AMQP_BASIC_HEADERS_FLAG) != 0) {
            channel.incoming->delivery_count = delivery_count_in(p.headers);
        }
    }
    // A message with an empty body has no body frames at all, so body_left is already 0 and it
    // must be handed over here; on_body would never be called for it.
    deliver_if_complete(channel);
}

void ProtocolCore::on_body(ChannelState& channel, std::string payload) {
    if (channel.content != ChannelState::Content::AwaitBody) {
        end_connection({ErrorKind::Network,
                        fmt::format("content body on channel {} without a header", channel.id)});
        return;
    }
    // Checked before the subtraction, which would otherwise wrap around. With 10 bytes announced,
    // frames of 4 and 6 complete the body, while 4 and 7 end the connection.
    if (payload.size() > channel.body_left) {
        end_connection({ErrorKind::Network,
                        fmt::format("content body on channel {} longer than its header announced",
                                    channel.id)});
        return;
    }
    channel.body_left -= payload.size();
    if (channel.incoming) {
        // A body in one frame (the usual case) is taken over, not copied.
        auto& body = channel.incoming->body;
        if (body.empty()) {
            body = std::move(payload);
        } else {
            body += payload;
        }
    }
    deliver_if_complete(channel);
}

void ProtocolCore::deliver_if_complete(ChannelState& channel) {
    // Leaving the AwaitBody state lets the next method on this channel through dispatch.
    // `consuming` is tested only now, not when the deliver method came, so a message that ends
    // without a consumer is read to its end and dropped.
    if (channel.content != ChannelState::Content::AwaitBody || channel.body_left != 0) return;
    channel.content = ChannelState::Content::None;
    auto message = std::exchange(channel.incoming, std::nullopt);
    if (message && channel.consuming) emit(event::Delivered{channel.id, std::move(*message)});
}

// ---- requests ----

std::expected<ProtocolCore::OpenedChannel, AmqpError> ProtocolCore::open_channel(
    std::shared_ptr<ReplySink> reply, TimePoint now) {
    if (phase_ != Phase::Open) {
        return std::unexpected(AmqpError{ErrorKind::ChannelOpen,
                                         failure_ ? failure_->to_string() : "connection not open"});
    }
    // The lowest number not in use: the map is ordered.
    std::uint16_t free = 1;
    for (const auto& [used, state] : channels_) {
        if (used != free) break;
        ++free;
    }
    // With a limit of 2047 and all of them in use, `free` comes out as 2048 and is refused.
    if (tuning_.channel_max != 0 && free > tuning_.channel_max) {
        return std::unexpected(AmqpError{ErrorKind::ChannelOpen, "no free channel number"});
    }
    auto state = std::make_shared<ChannelState>();
    state->id = free;
    // Copied before `state` is moved into the map, because the caller gets it in the result.
    auto life = state->life;
    channels_.emplace(free, std::move(state));
    amqp_channel_open_t open{};
    open.out_of_band = bytes_of("");
    auto payload = encode_method(AMQP_CHANNEL_OPEN_METHOD, &open);
    if (!payload) return std::unexpected(payload.error());
    if (auto refused = call(free, *payload, AMQP_CHANNEL_OPEN_OK_METHOD, std::move(reply), now)) {
        channels_.erase(free);
        return std::unexpected(AmqpError{ErrorKind::ChannelOpen, std::move(refused->text)});
    }
    return OpenedChannel{free, std::move(life)};
}

// Queues the request and records its waiter. A returned error means nothing was queued and `reply`
// will get no event from this call, so the caller has to report it; nullopt means the answer comes
// later as a Replied event.
std::optional<AmqpError> ProtocolCore::call(std::uint16_t channel, std::string_view payload,
                                            amqp_method_number_t expected,
                                            std::shared_ptr<ReplySink> reply, TimePoint now) {
    if (phase_ != Phase::Open) {
        return AmqpError{ErrorKind::ConnectionUsage,
                         failure_ ? failure_->to_string() : "connection not open"};
    }
    std::shared_ptr<ChannelState> state;
    if (channel == 0) {
        state = closing_ = std::make_shared<ChannelState>();
    } else if (const auto it = channels_.find(channel); it != channels_.end()) {
        state = it->second;
    } else {
        return AmqpError{ErrorKind::ChannelUsage, fmt::format("channel {} is closed", channel)};
    }
    // Replies carry no id of the request they answer, so a second request on the channel could not
    // be told from the first.
    if (state->pending)
        return AmqpError{ErrorKind::ChannelUsage, "a synchronous method is pending"};
    // `reply` must not be null: an empty `pending` reads as no request at all, so no deadline
    // would run and the broker's reply on an ordinary channel would end the connection as
    // unexpected.
    state->pending = std::move(reply);
    // A method payload starts with its class and method numbers, two bytes each, which together
    // form the id that method_name takes.
    state->pending_method = payload.size() >= 4 ? get_u32(payload.data()) : 0;
    state->expected_reply = expected;
    state->reply_due = now + settings_.limits.reply_deadline;
    std::string frame;
    append_frame(frame, FrameType::Method, channel, payload);
    write(std::move(frame), now);
    return std::nullopt;
}

void ProtocolCore::send_on_channel(std::uint16_t channel, std::string frames, TimePoint now) {
    // Dropped silently, with no result to the caller. A publisher learns that the channel has gone
    // from the closed flag in ChannelLife or from the ChannelClosed event.
    if (phase_ == Phase::Open && channels_.contains(channel)) write(std::move(frames), now);
}

// Call this before the broker can start delivering. consume-ok and the first messages may arrive
// in a single read and are all handled within one receive, so a consumer installed only on seeing
// the reply would miss those messages.
bool ProtocolCore::install_consumer(std::uint16_t channel) {
    const auto it = channels_.find(channel);
    if (it == channels_.end()) return false;
    it->second->consuming = true;
    return true;
}

// ---- output ----

void ProtocolCore::send_method(std::uint16_t channel, amqp_method_number_t id, const void* record,
                               TimePoint now) {
    auto payload = encode_method(id, record);
    if (!payload) {
        // A record that cannot be encoded ends the connection, since the broker would otherwise
        // wait for an answer that never comes. Callers that go on to end the connection themselves
        // do not overwrite this error.
        end_connection(payload.error());
        return;
    }
    last_sent_ = now;
    append_frame(output_, FrameType::Method, channel, *payload);
}

void ProtocolCore::write(std::string frames, TimePoint now) {
    // The time of queuing, not of the socket write, is what the heartbeat goes by.
    last_sent_ = now;
    // Moved when nothing waits (a publish's frames are not copied again).
    if (output_.empty()) {
        output_ = std::move(frames);
    } else {
        output_ += frames;
    }
}

}  // namespace quarn::amqp::detail
