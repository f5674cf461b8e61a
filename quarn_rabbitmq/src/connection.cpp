#include "quarn_rabbitmq/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quarn::amqp {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The client's own limit on frames; the broker may ask for less.
constexpr std::uint32_t kClientFrameMax = 131072;
constexpr std::uint16_t kClientChannelMax = 2047;

template <class T>
T negotiate(T client, T server) {
    if (client == 0 || server == 0) return std::max(client, server);
    return std::min(client, server);
}

std::string reply_text(const amqp_connection_close_t& close) {
    return fmt::format("{}: {}", close.reply_code, text_of(close.reply_text));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Connection>, AmqpError>> Connection::open(
    ConnectionSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(settings.host, std::to_string(settings.port), use_tuple);
    if (rec) co_return std::unexpected(AmqpError{ErrorKind::Network, rec.message()});
    tcp::socket socket(executor);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return std::unexpected(AmqpError{ErrorKind::Network, cec.message()});
    socket.set_option(tcp::no_delay(true));

    std::unique_ptr<Connection> connection(new Connection(std::move(socket)));
    if (auto shaken = co_await connection->handshake(settings); !shaken) {
        co_return std::unexpected(shaken.error());
    }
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
            const std::string reason = reply_text(method->as<amqp_connection_close_t>());
            amqp_connection_close_ok_t ok{};
            [[maybe_unused]] const auto acked =
                co_await send_method(AMQP_CONNECTION_CLOSE_OK_METHOD, &ok, kind);
            co_return std::unexpected(AmqpError{kind, reason});
        }
        co_return *method;
    }
}

asio::awaitable<std::expected<void, AmqpError>> Connection::send_method(amqp_method_number_t id,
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
    if (auto sent = co_await send_method(AMQP_CONNECTION_START_OK_METHOD, &start_ok, kOpen);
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
    if (auto sent = co_await send_method(AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok, kOpen); !sent) {
        co_return std::unexpected(sent.error());
    }
    reader_.set_frame_max(tuning_.frame_max);

    amqp_connection_open_t open{};
    open.virtual_host = bytes_of(settings.vhost);
    open.capabilities = bytes_of("");
    if (auto sent = co_await send_method(AMQP_CONNECTION_OPEN_METHOD, &open, kOpen); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto opened = co_await read_method(kOpen);
    if (!opened) co_return std::unexpected(opened.error());
    if (opened->id != AMQP_CONNECTION_OPEN_OK_METHOD) {
        co_return std::unexpected(AmqpError{kOpen, "expected connection.open-ok"});
    }
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<void, AmqpError>> Connection::close() {
    constexpr ErrorKind kClose = ErrorKind::ConnectionClose;
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of("OK");
    if (auto sent = co_await send_method(AMQP_CONNECTION_CLOSE_METHOD, &close, kClose); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto reply = co_await read_method(kClose);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->id != AMQP_CONNECTION_CLOSE_OK_METHOD) {
        co_return std::unexpected(AmqpError{kClose, "expected connection.close-ok"});
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return std::expected<void, AmqpError>{};
}

}  // namespace quarn::amqp
