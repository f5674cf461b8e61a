#include "quarn_rabbitmq/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quarn_observability/log.hpp"
#include "reply_box.hpp"

namespace quarn::amqp {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "quarn_rabbitmq";

// The client's own limits; the broker may ask for less.
constexpr std::uint32_t kClientFrameMax = 131072;
constexpr std::uint16_t kClientChannelMax = 2047;

template <class T>
T negotiate(T client, T server) {
    if (client == 0 || server == 0) return std::max(client, server);
    return std::min(client, server);
}

std::string reply_text(std::uint16_t code, amqp_bytes_t text) {
    return fmt::format("{}: {}", code, text_of(text));
}

std::string method_frame(std::uint16_t channel, amqp_method_number_t id, const void* record) {
    std::string out;
    if (auto payload = encode_method(id, record))
        append_frame(out, FrameType::Method, channel, *payload);
    return out;
}

// The methods that answer a synchronous request on a channel.
bool is_reply(amqp_method_number_t id) {
    switch (id) {
        case AMQP_CHANNEL_OPEN_OK_METHOD:
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
        case AMQP_CONFIRM_SELECT_OK_METHOD:
        case AMQP_BASIC_QOS_OK_METHOD:
        case AMQP_BASIC_CONSUME_OK_METHOD:
        case AMQP_BASIC_CANCEL_OK_METHOD:
        case AMQP_CONNECTION_CLOSE_OK_METHOD:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- default handler: only logs ----

void ChannelHandler::on_close(std::uint16_t channel, std::uint16_t reply_code,
                              const std::string& reply_text, std::uint16_t class_id,
                              std::uint16_t method_id) {
    QP_WARN(kTarget, "channel {} closed by the broker: '{}: {}', (class_id = {}, method_id = {})",
            channel, reply_code, reply_text, class_id, method_id);
}
void ChannelHandler::on_cancel(const std::string& consumer_tag) {
    QP_WARN(kTarget, "consumer {} cancelled by the broker", consumer_tag);
}
void ChannelHandler::on_flow(bool active) {
    QP_INFO(kTarget, "channel flow active: {}", active);
}
void ChannelHandler::on_ack(std::uint64_t, bool) {}
void ChannelHandler::on_nack(std::uint64_t delivery_tag, bool) {
    QP_WARN(kTarget, "broker nacked delivery {}", delivery_tag);
}
void ChannelHandler::on_return(std::uint16_t reply_code, const std::string& reply_text,
                               const std::string& exchange, const std::string& routing_key) {
    QP_WARN(kTarget, "broker returned a message: '{}: {}', (exchange = {}, routing_key = {})",
            reply_code, reply_text, exchange, routing_key);
}

struct Connection::Reply {
    amqp_method_number_t id = 0;
};

struct Connection::ReplyBox : detail::ReplyBox {};
using Resume = detail::ReplyBox::Resume;

struct Connection::ChannelState {
    std::uint16_t id = 0;
    std::shared_ptr<ChannelHandler> handler;
    std::shared_ptr<ChannelLife> life = std::make_shared<ChannelLife>();
    std::shared_ptr<ReplyBox> pending;  // at most one synchronous method
    DeliveryCallback on_delivery;
    StreamEndCallback on_end;
    // A message being assembled from deliver (or return), header and body.
    std::optional<Delivery> incoming;
    bool discard_content = false;  // a returned message: read past its content
    std::uint64_t body_size = 0;
    bool header_seen = false;

    // The channel is gone: publishes fail and a consumer's stream ends.
    void end() {
        life->closed.store(true, std::memory_order_release);
        on_delivery = nullptr;
        if (auto ended = std::exchange(on_end, nullptr)) ended();
    }

    void answer(detail::ReplyBox::Value reply, Resume how) {
        if (auto box = std::exchange(pending, nullptr)) box->fulfil(std::move(reply), how);
    }
};

Connection::Connection(tcp::socket socket)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      heartbeat_timer_(strand_) {}

Connection::~Connection() = default;

asio::awaitable<std::expected<std::shared_ptr<Connection>, AmqpError>> Connection::open(
    ConnectionSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(settings.host, std::to_string(settings.port), use_tuple);
    if (rec) co_return std::unexpected(AmqpError{ErrorKind::Network, rec.message()});
    tcp::socket socket(executor);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return std::unexpected(AmqpError{ErrorKind::Network, cec.message()});
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    std::shared_ptr<Connection> connection(new Connection(std::move(socket)));
    if (auto shaken = co_await connection->handshake(settings); !shaken) {
        co_return std::unexpected(shaken.error());
    }
    connection->start();
    co_return connection;
}

asio::awaitable<std::expected<Frame, AmqpError>> Connection::read_frame() {
    std::array<char, 16 * 1024> buffer;
    while (true) {
        auto next = reader_.next();
        if (!next)
            co_return std::unexpected(
                AmqpError{ErrorKind::Network, std::string(describe(next.error()))});
        if (*next) co_return std::move(**next);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) co_return std::unexpected(AmqpError{ErrorKind::Network, ec.message()});
        reader_.append(std::string_view(buffer.data(), n));
    }
}

// The next method on channel 0; a connection.close from the broker is an
// error of `kind` carrying its reply.
asio::awaitable<std::expected<Method, AmqpError>> Connection::read_method(ErrorKind kind) {
    while (true) {
        auto frame = co_await read_frame();
        if (!frame) {
            co_return std::unexpected(
                AmqpError{kind, fmt::format("connection lost: {}", frame.error().text)});
        }
        if (frame->type == FrameType::Heartbeat) continue;
        if (frame->type != FrameType::Method || frame->channel != 0) {
            co_return std::unexpected(AmqpError{kind, "unexpected frame during the handshake"});
        }
        pool_.reset();
        auto method = decode_method(frame->payload, pool_);
        if (!method) co_return std::unexpected(method.error());
        if (method->id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto& close = method->as<amqp_connection_close_t>();
            const std::string reason = reply_text(close.reply_code, close.reply_text);
            amqp_connection_close_ok_t ok{};
            [[maybe_unused]] const auto acked =
                co_await send_method_now(AMQP_CONNECTION_CLOSE_OK_METHOD, &ok, kind);
            co_return std::unexpected(AmqpError{kind, reason});
        }
        co_return *method;
    }
}

asio::awaitable<std::expected<void, AmqpError>> Connection::send_method_now(amqp_method_number_t id,
                                                                            const void* record,
                                                                            ErrorKind kind) {
    auto payload = encode_method(id, record);
    if (!payload) co_return std::unexpected(payload.error());
    std::string out;
    append_frame(out, FrameType::Method, 0, *payload);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
    if (ec) co_return std::unexpected(AmqpError{kind, ec.message()});
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<void, AmqpError>> Connection::handshake(
    const ConnectionSettings& settings) {
    constexpr ErrorKind kOpen = ErrorKind::ConnectionOpen;
    auto [hec, hn] = co_await asio::async_write(socket_, asio::buffer(kProtocolHeader), use_tuple);
    if (hec) co_return std::unexpected(AmqpError{ErrorKind::Network, hec.message()});

    auto start = co_await read_method(kOpen);
    if (!start) co_return std::unexpected(start.error());
    if (start->id != AMQP_CONNECTION_START_METHOD) {
        co_return std::unexpected(AmqpError{kOpen, "expected connection.start"});
    }
    // SASL PLAIN: authorisation identity (empty), user, password.
    std::string response;
    response += '\0';
    response += settings.user;
    response += '\0';
    response += settings.password;
    // Ask the broker to say why it refuses a login instead of just closing.
    amqp_table_entry_t capability{};
    capability.key = bytes_of("authentication_failure_close");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t capabilities{};
    capabilities.key = bytes_of("capabilities");
    capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
    capabilities.value.value.table = amqp_table_t{1, &capability};
    amqp_connection_start_ok_t start_ok{};
    start_ok.client_properties = amqp_table_t{1, &capabilities};
    start_ok.mechanism = bytes_of("PLAIN");
    start_ok.response = bytes_of(response);
    start_ok.locale = bytes_of("en_US");
    if (auto sent = co_await send_method_now(AMQP_CONNECTION_START_OK_METHOD, &start_ok, kOpen);
        !sent) {
        co_return std::unexpected(sent.error());
    }

    auto tune = co_await read_method(kOpen);
    if (!tune) co_return std::unexpected(tune.error());
    if (tune->id != AMQP_CONNECTION_TUNE_METHOD) {
        co_return std::unexpected(AmqpError{kOpen, "expected connection.tune"});
    }
    const auto& offered = tune->as<amqp_connection_tune_t>();
    tuning_.channel_max = negotiate(kClientChannelMax, offered.channel_max);
    tuning_.frame_max = negotiate(kClientFrameMax, offered.frame_max);
    tuning_.heartbeat = negotiate(settings.heartbeat, offered.heartbeat);
    amqp_connection_tune_ok_t tune_ok{tuning_.channel_max, tuning_.frame_max, tuning_.heartbeat};
    if (auto sent = co_await send_method_now(AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok, kOpen);
        !sent) {
        co_return std::unexpected(sent.error());
    }
    reader_.set_frame_max(tuning_.frame_max);

    amqp_connection_open_t open{};
    open.virtual_host = bytes_of(settings.vhost);
    open.capabilities = bytes_of("");
    if (auto sent = co_await send_method_now(AMQP_CONNECTION_OPEN_METHOD, &open, kOpen); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto opened = co_await read_method(kOpen);
    if (!opened) co_return std::unexpected(opened.error());
    if (opened->id != AMQP_CONNECTION_OPEN_OK_METHOD) {
        co_return std::unexpected(AmqpError{kOpen, "expected connection.open-ok"});
    }
    co_return std::expected<void, AmqpError>{};
}

void Connection::start() {
    // The writer tries the socket directly before it waits (see enqueue).
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    open_.store(true, std::memory_order_release);
    last_received_ = last_sent_ = std::chrono::steady_clock::now();
    asio::co_spawn(strand_, read_loop(), asio::detached);
    asio::co_spawn(strand_, heartbeat_loop(), asio::detached);
}

// The loops hold the connection until it ends.
asio::awaitable<void> Connection::read_loop() {
    const auto self = shared_from_this();
    std::array<char, 64 * 1024> buffer;
    while (!failure_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) {
            fail({ErrorKind::Network,
                  ec == asio::error::eof ? "connection closed by the broker" : ec.message()});
            break;
        }
        last_received_ = std::chrono::steady_clock::now();
        reader_.append(std::string_view(buffer.data(), n));
        while (!failure_) {
            auto frame = reader_.next();
            if (!frame) {
                fail({ErrorKind::Network, std::string(describe(frame.error()))});
                break;
            }
            if (!*frame) break;
            dispatch(std::move(**frame));
        }
    }
}

asio::awaitable<void> Connection::heartbeat_loop() {
    const auto self = shared_from_this();
    if (tuning_.heartbeat == 0) co_return;
    const auto interval = std::chrono::seconds(tuning_.heartbeat);
    while (!failure_) {
        heartbeat_timer_.expires_after(interval / 2);
        auto [ec] = co_await heartbeat_timer_.async_wait(use_tuple);
        if (ec || failure_) break;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_received_ > 2 * interval) {
            fail({ErrorKind::Network, "missed heartbeats from the broker"});
            break;
        }
        if (now - last_sent_ >= interval / 2) {
            std::string beat;
            append_heartbeat(beat);
            enqueue(std::move(beat));
        }
    }
}

void Connection::enqueue(std::string frames) {
    if (failure_) return;
    last_sent_ = std::chrono::steady_clock::now();
    if (writing_) {
        outbox_ += frames;
        return;
    }
    // The kernel usually takes the frames at once: writing them here spares
    // the hand-off of an asynchronous write's completion to another worker.
    // Whatever it does not take, or an error, goes the asynchronous way,
    // which reports the error from its handler (not in the middle of a
    // caller that is dispatching frames).
    boost::system::error_code ec;
    const std::size_t written = socket_.write_some(asio::buffer(frames), ec);
    if (!ec && written == frames.size()) return;
    outbox_.assign(frames, ec ? 0 : written);
    write_next();
}

// One write at a time; what was queued meanwhile goes in the next one. A
// plain handler rather than a task: this runs for every frame sent.
void Connection::write_next() {
    writing_ = true;
    auto out = std::make_shared<std::string>();
    out->swap(outbox_);
    asio::async_write(
        socket_, asio::buffer(*out),
        asio::bind_executor(strand_, [self = shared_from_this(), out](
                                         const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                self->writing_ = false;
                self->fail({ErrorKind::Network, ec.message()});
            } else if (!self->outbox_.empty() && !self->failure_) {
                self->write_next();
            } else {
                self->writing_ = false;
            }
        }));
}

void Connection::fail(AmqpError error) {
    if (failure_) return;
    failure_ = error;
    open_.store(false, std::memory_order_release);
    for (auto& [id, channel] : channels_) {
        channel->answer(std::unexpected(error), Resume::later);
        channel->end();
    }
    channels_.clear();
    if (closing_) {
        // An ended connection is as closed as a close-ok could make it.
        closing_->answer(AMQP_CONNECTION_CLOSE_OK_METHOD, Resume::later);
        closing_.reset();
    }
    heartbeat_timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Connection::dispatch(Frame frame) {
    if (frame.type == FrameType::Heartbeat) return;
    if (frame.channel == 0) {
        if (frame.type != FrameType::Method) return;
        pool_.reset();
        if (auto method = decode_method(frame.payload, pool_)) dispatch_connection_method(*method);
        return;
    }
    const auto it = channels_.find(frame.channel);
    if (it == channels_.end()) return;  // a channel we have already let go
    const auto channel = it->second;
    switch (frame.type) {
        case FrameType::Method: {
            pool_.reset();
            auto method = decode_method(frame.payload, pool_);
            if (!method) {
                fail(method.error());
                return;
            }
            dispatch_channel_method(*channel, *method);
            return;
        }
        case FrameType::Header: {
            pool_.reset();
            auto header = decode_content_header(frame.payload, pool_);
            if (!header) {
                fail(header.error());
                return;
            }
            channel->body_size = header->body_size;
            channel->header_seen = true;
            if (channel->incoming && header->properties != nullptr) {
                const auto& p = *header->properties;
                if ((p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0) {
                    channel->incoming->correlation_id = std::string(text_of(p.correlation_id));
                }
                if ((p._flags & AMQP_BASIC_REPLY_TO_FLAG) != 0) {
                    channel->incoming->reply_to = std::string(text_of(p.reply_to));
                }
            }
            break;
        }
        case FrameType::Body:
            if (channel->incoming) channel->incoming->body += frame.payload;
            channel->body_size -= std::min<std::uint64_t>(channel->body_size, frame.payload.size());
            break;
        case FrameType::Heartbeat:
            return;
    }
    // A message is complete once its header came and its body is all there.
    if (channel->header_seen && channel->body_size == 0) {
        channel->header_seen = false;
        auto message = std::exchange(channel->incoming, std::nullopt);
        if (message && !channel->discard_content && channel->on_delivery) {
            channel->on_delivery(std::move(*message));
        }
        channel->discard_content = false;
    }
}

void Connection::dispatch_connection_method(const Method& method) {
    switch (method.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto& close = method.as<amqp_connection_close_t>();
            const std::string reason = reply_text(close.reply_code, close.reply_text);
            amqp_connection_close_ok_t ok{};
            enqueue(method_frame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
            QP_WARN(kTarget, "connection closed by the broker: {}", reason);
            // Let the close-ok go out before the socket does.
            asio::co_spawn(strand_, close_after_writes(reason), asio::detached);
            return;
        }
        case AMQP_CONNECTION_CLOSE_OK_METHOD:
            fail({ErrorKind::ConnectionClose, "connection closed"});
            return;
        case AMQP_CONNECTION_BLOCKED_METHOD:
            QP_WARN(kTarget, "connection blocked by the broker: {}",
                    text_of(method.as<amqp_connection_blocked_t>().reason));
            return;
        case AMQP_CONNECTION_UNBLOCKED_METHOD:
            QP_INFO(kTarget, "connection unblocked");
            return;
        default:
            return;
    }
}

void Connection::dispatch_channel_method(ChannelState& channel, const Method& method) {
    switch (method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto& d = method.as<amqp_basic_deliver_t>();
            channel.incoming = Delivery{d.delivery_tag,
                                        std::string(text_of(d.exchange)),
                                        std::string(text_of(d.routing_key)),
                                        {},
                                        {},
                                        {}};
            channel.discard_content = false;
            return;
        }
        case AMQP_BASIC_RETURN_METHOD: {
            const auto& r = method.as<amqp_basic_return_t>();
            channel.handler->on_return(r.reply_code, std::string(text_of(r.reply_text)),
                                       std::string(text_of(r.exchange)),
                                       std::string(text_of(r.routing_key)));
            channel.incoming = Delivery{};
            channel.discard_content = true;
            return;
        }
        case AMQP_BASIC_ACK_METHOD: {
            const auto& a = method.as<amqp_basic_ack_t>();
            channel.handler->on_ack(a.delivery_tag, a.multiple != 0);
            return;
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto& n = method.as<amqp_basic_nack_t>();
            channel.handler->on_nack(n.delivery_tag, n.multiple != 0);
            return;
        }
        case AMQP_CHANNEL_FLOW_METHOD: {
            const bool active = method.as<amqp_channel_flow_t>().active != 0;
            channel.handler->on_flow(active);
            amqp_channel_flow_ok_t ok{active ? amqp_boolean_t{1} : amqp_boolean_t{0}};
            enqueue(method_frame(channel.id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok));
            return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
            const auto& c = method.as<amqp_basic_cancel_t>();
            channel.handler->on_cancel(std::string(text_of(c.consumer_tag)));
            if (c.nowait == 0) {
                amqp_basic_cancel_ok_t ok{c.consumer_tag};
                enqueue(method_frame(channel.id, AMQP_BASIC_CANCEL_OK_METHOD, &ok));
            }
            return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto& c = method.as<amqp_channel_close_t>();
            const std::string text(text_of(c.reply_text));
            amqp_channel_close_ok_t ok{};
            enqueue(method_frame(channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
            const auto keep = channels_.at(channel.id);
            channels_.erase(channel.id);
            keep->handler->on_close(keep->id, c.reply_code, text, c.class_id, c.method_id);
            keep->end();
            keep->answer(std::unexpected(AmqpError{ErrorKind::ChannelClose,
                                                   reply_text(c.reply_code, c.reply_text)}),
                         Resume::now);
            return;
        }
        default:
            if (is_reply(method.id)) {
                const auto keep = channels_.at(channel.id);
                if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
                    channels_.erase(channel.id);
                    keep->end();
                }
                keep->answer(method.id, Resume::now);
            }
            return;
    }
}

asio::awaitable<std::expected<Connection::Reply, AmqpError>> Connection::call(std::uint16_t channel,
                                                                              std::string payload) {
    const auto self = shared_from_this();
    auto box = std::make_shared<ReplyBox>();
    std::string frame;
    append_frame(frame, FrameType::Method, channel, payload);
    // Onto the strand for the registration (at once when it is free): until
    // this coroutine next suspends it runs there, without a task of its own.
    co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    const auto refused = register_now(channel, box, std::move(frame));
    if (refused) {
        co_await asio::post(asio::use_awaitable);  // back on the caller's own executor
        co_return std::unexpected(*refused);
    }
    auto [ec, reply] = co_await box->async_wait(use_tuple);
    if (ec) co_return std::unexpected(AmqpError{ErrorKind::InternalCommunication, ec.message()});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Reply{*reply};
}

asio::awaitable<std::expected<void, AmqpError>> Connection::close() {
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of("OK");
    auto payload = encode_method(AMQP_CONNECTION_CLOSE_METHOD, &close);
    if (!payload) co_return std::unexpected(payload.error());
    auto reply = co_await call(0, std::move(*payload));
    if (!reply)
        co_return std::unexpected(AmqpError{ErrorKind::ConnectionClose, reply.error().text});
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<Channel, AmqpError>> Connection::open_channel(
    std::shared_ptr<ChannelHandler> handler) {
    const auto self = shared_from_this();
    amqp_channel_open_t open{};
    open.out_of_band = bytes_of("");
    auto payload = encode_method(AMQP_CHANNEL_OPEN_METHOD, &open);
    if (!payload) co_return std::unexpected(payload.error());
    auto box = std::make_shared<ReplyBox>();
    // One hop onto the strand (none when it is free) takes a number and
    // sends channel.open.
    co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    const auto [id, life] = register_channel(std::move(handler));
    std::optional<AmqpError> refused;
    if (id == 0) {
        refused = AmqpError{ErrorKind::ChannelOpen,
                            failure_ ? failure_->to_string() : "no free channel number"};
    } else {
        std::string frame;
        append_frame(frame, FrameType::Method, id, *payload);
        if (auto r = register_now(id, box, std::move(frame))) {
            refused = AmqpError{ErrorKind::ChannelOpen, std::move(r->text)};
        }
    }
    if (refused) {
        co_await asio::post(asio::use_awaitable);  // back on the caller's own executor
        co_return std::unexpected(std::move(*refused));
    }
    auto [ec, reply] = co_await box->async_wait(use_tuple);
    if (ec) co_return std::unexpected(AmqpError{ErrorKind::ChannelOpen, ec.message()});
    if (!reply) co_return std::unexpected(AmqpError{ErrorKind::ChannelOpen, reply.error().text});
    co_return Channel(self, id, life);
}

asio::awaitable<void> Connection::close_after_writes(std::string reason) {
    const auto self = shared_from_this();
    while (writing_) {
        asio::steady_timer wait(strand_, std::chrono::milliseconds(1));
        co_await wait.async_wait(use_tuple);
    }
    fail({ErrorKind::ConnectionClose, std::move(reason)});
}

std::optional<AmqpError> Connection::register_now(std::uint16_t channel,
                                                  std::shared_ptr<ReplyBox> box,
                                                  std::string frame) {
    if (failure_) return AmqpError{ErrorKind::ConnectionUsage, failure_->to_string()};
    std::shared_ptr<ChannelState> state;
    if (channel == 0) {
        state = closing_ = std::make_shared<ChannelState>();
    } else if (const auto it = channels_.find(channel); it != channels_.end()) {
        state = it->second;
    } else {
        return AmqpError{ErrorKind::ChannelUsage, fmt::format("channel {} is closed", channel)};
    }
    if (state->pending)
        return AmqpError{ErrorKind::ChannelUsage, "a synchronous method is pending"};
    state->pending = std::move(box);
    enqueue(std::move(frame));
    return std::nullopt;
}

std::pair<std::uint16_t, std::shared_ptr<ChannelLife>> Connection::register_channel(
    std::shared_ptr<ChannelHandler> handler) {
    if (failure_) return {0, nullptr};
    // The lowest number not in use: the map is ordered.
    std::uint16_t free = 1;
    for (const auto& [used, state] : channels_) {
        if (used != free) break;
        ++free;
    }
    if (tuning_.channel_max != 0 && free > tuning_.channel_max) return {0, nullptr};
    auto state = std::make_shared<ChannelState>();
    state->id = free;
    state->handler = handler ? std::move(handler) : std::make_shared<ChannelHandler>();
    auto life = state->life;
    channels_.emplace(free, std::move(state));
    return {free, std::move(life)};
}

// On the strand: frames for a channel that has gone since are dropped.
void Connection::enqueue_on_channel(std::uint16_t channel, std::string frames) {
    if (!failure_ && channels_.contains(channel)) enqueue(std::move(frames));
}

asio::awaitable<bool> Connection::install_consumer(std::uint16_t channel,
                                                   DeliveryCallback on_delivery,
                                                   StreamEndCallback on_end) {
    const auto it = channels_.find(channel);
    if (it == channels_.end()) co_return false;
    it->second->on_delivery = std::move(on_delivery);
    it->second->on_end = std::move(on_end);
    co_return true;
}

// ---- Channel ----

namespace {

// Whether the reply to a synchronous method is the one expected.
std::expected<void, AmqpError> expect_reply(
    const std::expected<Connection::Reply, AmqpError>& reply, amqp_method_number_t expected,
    ErrorKind kind) {
    if (!reply) return std::unexpected(reply.error());
    if (reply->id != expected) return std::unexpected(AmqpError{kind, "unexpected reply"});
    return {};
}

}  // namespace

asio::awaitable<std::expected<void, AmqpError>> Channel::confirm_select() {
    amqp_confirm_select_t select{};
    auto payload = encode_method(AMQP_CONFIRM_SELECT_METHOD, &select);
    if (!payload) co_return std::unexpected(payload.error());
    const auto reply = co_await connection_->call(id_, *payload);
    co_return expect_reply(reply, AMQP_CONFIRM_SELECT_OK_METHOD, ErrorKind::ChannelUsage);
}

asio::awaitable<std::expected<void, AmqpError>> Channel::qos(std::uint32_t prefetch_size,
                                                             std::uint16_t prefetch_count,
                                                             bool global) {
    amqp_basic_qos_t qos{prefetch_size, prefetch_count,
                         global ? amqp_boolean_t{1} : amqp_boolean_t{0}};
    auto payload = encode_method(AMQP_BASIC_QOS_METHOD, &qos);
    if (!payload) co_return std::unexpected(payload.error());
    const auto reply = co_await connection_->call(id_, *payload);
    co_return expect_reply(reply, AMQP_BASIC_QOS_OK_METHOD, ErrorKind::ChannelUsage);
}

asio::awaitable<std::expected<void, AmqpError>> Channel::publish(
    std::string_view exchange, std::string_view routing_key,
    const amqp_basic_properties_t& properties, std::string_view body) {
    std::string frames;
    if (auto built = append_publish(frames, id_, exchange, routing_key, properties, body,
                                    connection_->tuning().frame_max);
        !built) {
        co_return std::unexpected(built.error());
    }
    if (!connection_->is_open()) {
        co_return std::unexpected(AmqpError{ErrorKind::ConnectionUsage, "connection is closed"});
    }
    if (life_->closed.load(std::memory_order_acquire)) {
        co_return std::unexpected(
            AmqpError{ErrorKind::ChannelUsage, fmt::format("channel {} is closed", id_)});
    }
    // Handed over without waiting (written at once when the strand is free):
    // the strand keeps the order of frames.
    asio::dispatch(connection_->strand_,
               [connection = connection_, id = id_, frames = std::move(frames)]() mutable {
                   connection->enqueue_on_channel(id, std::move(frames));
               });
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<void, AmqpError>> Channel::consume(std::string_view queue,
                                                                 std::string_view consumer_tag,
                                                                 bool no_ack,
                                                                 DeliveryCallback on_delivery,
                                                                 StreamEndCallback on_end) {
    // Encoded before the first suspension: the views are the caller's.
    amqp_basic_consume_t consume{};
    consume.queue = bytes_of(queue);
    consume.consumer_tag = bytes_of(consumer_tag);
    consume.no_ack = no_ack ? 1 : 0;
    consume.arguments = amqp_empty_table;
    auto payload = encode_method(AMQP_BASIC_CONSUME_METHOD, &consume);
    if (!payload) co_return std::unexpected(payload.error());
    const bool installed = co_await asio::co_spawn(
        connection_->strand_,
        connection_->install_consumer(id_, std::move(on_delivery), std::move(on_end)),
        asio::use_awaitable);
    if (!installed) {
        co_return std::unexpected(
            AmqpError{ErrorKind::ChannelUsage, fmt::format("channel {} is closed", id_)});
    }
    const auto reply = co_await connection_->call(id_, std::move(*payload));
    co_return expect_reply(reply, AMQP_BASIC_CONSUME_OK_METHOD, ErrorKind::ChannelUsage);
}

asio::awaitable<std::expected<void, AmqpError>> Channel::close() {
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of("OK");
    auto payload = encode_method(AMQP_CHANNEL_CLOSE_METHOD, &close);
    if (!payload) co_return std::unexpected(payload.error());
    auto reply = co_await connection_->call(id_, *payload);
    if (!reply) co_return std::unexpected(AmqpError{ErrorKind::ChannelClose, reply.error().text});
    co_return std::expected<void, AmqpError>{};
}

}  // namespace quarn::amqp
