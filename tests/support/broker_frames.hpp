#pragma once
// The broker's side of AMQP 0-9-1 as bytes, for scripting a client without
// a broker: the frames a broker sends, and the client's frames taken apart.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/frame.hpp"

namespace quarn::test::broker {

using amqp::bytes_of;

// The record arrives untyped, so it must be the struct that belongs to `id`; nothing here can
// check that. If encoding fails the result is an empty string, which shows up as a missing frame
// and not as an error.
inline std::string method(std::uint16_t channel, amqp_method_number_t id, const void* record) {
    std::string out;
    const auto payload = amqp::encode_method(id, record);
    if (payload) amqp::append_frame(out, amqp::FrameType::Method, channel, *payload);
    return out;
}

inline std::string start() {
    amqp_connection_start_t s{};
    s.version_major = 0;
    s.version_minor = 9;
    s.server_properties = amqp_empty_table;
    // Mechanisms are one string separated by spaces, so this offers two of them.
    s.mechanisms = bytes_of("PLAIN AMQPLAIN");
    s.locales = bytes_of("en_US");
    return method(0, AMQP_CONNECTION_START_METHOD, &s);
}

inline std::string tune(std::uint16_t channel_max, std::uint32_t frame_max,
                        std::uint16_t heartbeat) {
    // Filled by position: channel limit, frame size limit in bytes, then heartbeat in seconds.
    amqp_connection_tune_t t{channel_max, frame_max, heartbeat};
    return method(0, AMQP_CONNECTION_TUNE_METHOD, &t);
}

inline std::string open_ok() {
    amqp_connection_open_ok_t ok{bytes_of("")};
    return method(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
}

/// The whole handshake as one broker would answer it.
inline std::string handshake(std::uint16_t heartbeat = 60) {
    // All three replies come at once, without waiting for the client's frames in between;
    // publish_cycle() sends the same replies step by step.
    return start() + tune(2047, 131072, heartbeat) + open_ok();
}

inline std::string connection_close(std::uint16_t code, std::string_view text) {
    // The class and method ids stay zero, which means that no particular client method caused the
    // close.
    amqp_connection_close_t c{};
    c.reply_code = code;
    c.reply_text = bytes_of(text);
    return method(0, AMQP_CONNECTION_CLOSE_METHOD, &c);
}

inline std::string connection_close_ok() {
    amqp_connection_close_ok_t ok{};
    return method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
}

inline std::string blocked(std::string_view reason) {
    amqp_connection_blocked_t b{bytes_of(reason)};
    return method(0, AMQP_CONNECTION_BLOCKED_METHOD, &b);
}

inline std::string unblocked() {
    amqp_connection_unblocked_t u{};
    return method(0, AMQP_CONNECTION_UNBLOCKED_METHOD, &u);
}

inline std::string channel_open_ok(std::uint16_t channel) {
    amqp_channel_open_ok_t ok{bytes_of("")};
    return method(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
}

inline std::string channel_close(std::uint16_t channel, std::uint16_t code, std::string_view text,
                                 std::uint16_t class_id = 0, std::uint16_t method_id = 0) {
    // A nonzero class and method id name the client method that the broker objects to.
    amqp_channel_close_t c{};
    c.reply_code = code;
    c.reply_text = bytes_of(text);
    c.class_id = class_id;
    c.method_id = method_id;
    return method(channel, AMQP_CHANNEL_CLOSE_METHOD, &c);
}

inline std::string channel_close_ok(std::uint16_t channel) {
    amqp_channel_close_ok_t ok{};
    return method(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
}

inline std::string select_ok(std::uint16_t channel) {
    amqp_confirm_select_ok_t ok{};
    return method(channel, AMQP_CONFIRM_SELECT_OK_METHOD, &ok);
}

inline std::string flow(std::uint16_t channel, bool active) {
    amqp_channel_flow_t f{active ? amqp_boolean_t{1} : amqp_boolean_t{0}};
    return method(channel, AMQP_CHANNEL_FLOW_METHOD, &f);
}

inline std::string cancel(std::uint16_t channel, std::string_view consumer_tag, bool nowait) {
    // With `nowait` set, the broker expects no cancel-ok in return.
    amqp_basic_cancel_t c{amqp::bytes_of(consumer_tag),
                          nowait ? amqp_boolean_t{1} : amqp_boolean_t{0}};
    return method(channel, AMQP_BASIC_CANCEL_METHOD, &c);
}

inline std::string ack(std::uint16_t channel, std::uint64_t tag) {
    // The zero is the `multiple` flag, so only this tag is confirmed: an ack of 3 leaves 1 and 2
    // open.
    amqp_basic_ack_t a{tag, 0};
    return method(channel, AMQP_BASIC_ACK_METHOD, &a);
}

inline std::string deliver(std::uint16_t channel, std::uint64_t tag,
                           std::string_view routing_key = "dispatch") {
    // Only the first part of a delivery: a client waits for header() and then body() on the same
    // channel before the message is whole.
    amqp_basic_deliver_t d{};
    d.consumer_tag = bytes_of("ctag");
    d.delivery_tag = tag;
    d.exchange = bytes_of("");
    d.routing_key = bytes_of(routing_key);
    return method(channel, AMQP_BASIC_DELIVER_METHOD, &d);
}

inline std::string returned(std::uint16_t channel, std::uint16_t code, std::string_view text,
                            std::string_view routing_key) {
    // A returned message carries its content too, so a header and any body frames must follow this
    // one.
    amqp_basic_return_t r{};
    r.reply_code = code;
    r.reply_text = bytes_of(text);
    r.exchange = bytes_of("");
    r.routing_key = bytes_of(routing_key);
    return method(channel, AMQP_BASIC_RETURN_METHOD, &r);
}

inline std::string header(std::uint16_t channel, std::uint64_t body_size,
                          std::string_view correlation_id = {}, std::string_view reply_to = {}) {
    // `body_size` must equal the total of the body frames that follow; with 0, none follow. A
    // property is written only when its flag is set, so an empty argument leaves the property out
    // altogether.
    amqp_basic_properties_t p{};
    if (!correlation_id.empty()) {
        p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        p.correlation_id = bytes_of(correlation_id);
    }
    if (!reply_to.empty()) {
        p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        p.reply_to = bytes_of(reply_to);
    }
    std::string out;
    if (const auto payload = amqp::encode_content_header(body_size, p)) {
        amqp::append_frame(out, amqp::FrameType::Header, channel, *payload);
    }
    return out;
}

inline std::string frame(amqp::FrameType type, std::uint16_t channel, std::string_view payload) {
    // The payload is framed just as given, so a test can also send bytes that no encoder would
    // produce.
    std::string out;
    amqp::append_frame(out, type, channel, payload);
    return out;
}

inline std::string body(std::uint16_t channel, std::string_view bytes) {
    return frame(amqp::FrameType::Body, channel, bytes);
}

/// The client's frames in `bytes`, the protocol header skipped.
inline std::vector<amqp::Frame> frames_of(std::string_view bytes) {
    // The protocol header is not a frame, so the reader must not see it. It is skipped only at the
    // very start, so bytes taken later in a conversation pass through unchanged.
    if (bytes.starts_with(amqp::kProtocolHeader)) bytes.remove_prefix(amqp::kProtocolHeader.size());
    amqp::FrameReader reader(0);
    reader.append(bytes);
    std::vector<amqp::Frame> frames;
    while (true) {
        auto next = reader.next();
        // Ends on a failed read as well as when no whole frame is left. Trailing or malformed
        // bytes are dropped silently, so callers should check how many frames they got.
        if (!next || !*next) break;
        frames.push_back(std::move(**next));
    }
    return frames;
}

/// The method number of a method frame; 0 for any other frame.
inline amqp_method_number_t method_id(const amqp::Frame& frame) {
    if (frame.type != amqp::FrameType::Method || frame.payload.size() < 4) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(frame.payload.data());
    // Class id in the high half, method id in the low half, both big-endian: basic.publish is
    // class 60, method 40, so the bytes 00 3C 00 28 give 0x003C0028. Reading through unsigned char
    // keeps bytes above 127 from being sign-extended.
    return (amqp_method_number_t{p[0]} << 24) | (amqp_method_number_t{p[1]} << 16) |
           (amqp_method_number_t{p[2]} << 8) | p[3];
}

/// A client method's record, decoded into `pool` (the codec's own decoder
/// only takes what a broker sends); its strings point into `frame`.
template <class Record>
const Record* client_method(const amqp::Frame& frame, amqp::DecodePool& pool) {
    // Expects a method frame with at least the four id bytes; on a shorter payload substr throws.
    // `Record` is not compared with the method number, so check method_id() first. The result is
    // owned by the pool, so pool and frame must both outlive it.
    void* decoded = nullptr;
    const std::string_view args = std::string_view(frame.payload).substr(4);
    if (amqp_decode_method(method_id(frame), pool.get(), bytes_of(args), &decoded) < 0) {
        return nullptr;
    }
    return static_cast<const Record*>(decoded);
}

inline std::string consume_ok(std::uint16_t channel, std::string_view consumer_tag) {
    amqp_basic_consume_ok_t ok{bytes_of(consumer_tag)};
    return method(channel, AMQP_BASIC_CONSUME_OK_METHOD, &ok);
}

/// What a client sees of its connection, in the terms both the protocol
/// core's events and the connection's handlers, consumers and waiters can
/// be told in: compared with == and printed on failure.
struct Seen {
    enum class Kind {
        Reply,          // a waiter answered with the method `value`
        ReplyError,     // a waiter answered with the connection's end
        Ack,            // the delivery tag `value` acked
        ConsumerEnded,  // the consumer of channel `value` ended
        ChannelClosed,  // channel `value` gone (the core's event; the driver shows none)
    };
    Kind kind;
    std::uint64_t value = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

inline std::string describe(const Seen& seen) {
    switch (seen.kind) {
        case Seen::Kind::Reply:
            return "reply " +
                   std::string(amqp_method_name(static_cast<amqp_method_number_t>(seen.value)));
        case Seen::Kind::ReplyError:
            return "reply with the connection's end";
        case Seen::Kind::Ack:
            return "ack " + std::to_string(seen.value);
        case Seen::Kind::ConsumerEnded:
            return "consumer on " + std::to_string(seen.value) + " ended";
        case Seen::Kind::ChannelClosed:
            return "channel " + std::to_string(seen.value) + " closed";
    }
    return "kind " + std::to_string(static_cast<int>(seen.kind)) + " value " +
           std::to_string(seen.value);
}

inline void PrintTo(const Seen& seen, std::ostream* out) {
    *out << describe(seen);
}

inline Seen reply(amqp_method_number_t method) {
    return {Seen::Kind::Reply, method};
}
inline Seen reply_error() {
    return {Seen::Kind::ReplyError, 0};
}
inline Seen acked(std::uint64_t tag) {
    return {Seen::Kind::Ack, tag};
}
inline Seen consumer_ended(std::uint16_t channel) {
    return {Seen::Kind::ConsumerEnded, channel};
}
inline Seen channel_closed(std::uint16_t channel) {
    return {Seen::Kind::ChannelClosed, channel};
}

/// What the client does before a step's reply can come.
enum class ClientDoes {
    Nothing,  // the handshake: the connection answers on its own
    OpenChannel,
    ConfirmSelect,
    Consume,  // basic.consume, its consumer installed before it goes out
    Publish,
    CloseChannel,
    CloseConnection,
};

/// One step of a script: the client does its part; the broker reads this
/// many client frames (the protocol header counts as one), then sends
/// `reply`. `seen`: what the client then sees; `cut`: what it sees when the
/// I/O fails instead of the reply, or half-way through it.
struct Step {
    std::size_t frames;
    std::string reply;
    ClientDoes does = ClientDoes::Nothing;
    std::vector<Seen> seen = {};
    std::vector<Seen> cut = {};
};

/// A publish cycle as the service runs one, with a consumer beside it: open,
/// a channel in confirm mode that consumes, a publish and its ack, then both
/// closed. Drives the protocol core and its Asio driver alike.
inline std::vector<Step> publish_cycle() {
    using enum ClientDoes;
    const std::vector<Seen> open_lost = {channel_closed(1), reply_error()};
    const std::vector<Seen> consuming_lost = {channel_closed(1), consumer_ended(1), reply_error()};
    return {
        {1, start()},
        {1, tune(2047, 131072, 60)},
        {2, open_ok()},  // tune-ok, connection.open
        {1, channel_open_ok(1), OpenChannel, {reply(AMQP_CHANNEL_OPEN_OK_METHOD)}, open_lost},
        {1, select_ok(1), ConfirmSelect, {reply(AMQP_CONFIRM_SELECT_OK_METHOD)}, open_lost},
        {1,
         consume_ok(1, "ctag-1"),
         Consume,
         {reply(AMQP_BASIC_CONSUME_OK_METHOD)},
         consuming_lost},
        {3, ack(1, 1), Publish, {acked(1)}, {channel_closed(1), consumer_ended(1)}},
        {1,
         channel_close_ok(1),
         CloseChannel,
         {channel_closed(1), consumer_ended(1), reply(AMQP_CHANNEL_CLOSE_OK_METHOD)},
         consuming_lost},
        // An ended connection is as closed as its close-ok would make it.
        {1,
         connection_close_ok(),
         CloseConnection,
         {reply(AMQP_CONNECTION_CLOSE_OK_METHOD)},
         {reply(AMQP_CONNECTION_CLOSE_OK_METHOD)}},
    };
}

/// The driver shows no channel's end of its own: what it is told of.
inline std::vector<Seen> without_channel_ends(std::vector<Seen> seen) {
    std::erase_if(seen, [](const Seen& s) { return s.kind == Seen::Kind::ChannelClosed; });
    return seen;
}

}  // namespace quarn::test::broker
