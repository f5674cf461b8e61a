#pragma once
// The byte stream under a connection: plain TCP, or TLS over it. The
// connection reads, writes and closes through this without caring which;
// only the plain stream can take a write on the spot (a TLS record may need
// a read first, so TLS writes always go the asynchronous way).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "quarn_rabbitmq/connection.hpp"
#include "quarn_rabbitmq/tls.hpp"
#include "quarn_sync/awaitable.hpp"

namespace quarn::amqp::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

using sync::use_tuple;

class Transport {
  public:
    explicit Transport(tcp::socket socket)
        : stream_(std::in_place_type<tcp::socket>, std::move(socket)) {}

    tcp::socket& socket() {
        return std::visit([](auto& s) -> tcp::socket& { return lowest(s); }, stream_);
    }

    /// Wraps the connected socket in TLS that verifies the broker's
    /// certificate (against `tls.ca_file`, or the system's store) and its
    /// name against `host`; the error's text when that cannot be set up.
    std::optional<std::string> use_tls(const TlsSettings& tls, const std::string& host) {
        auto context = make_tls_context(tls);
        if (!context) return std::move(context.error());
        asio::ssl::stream<tcp::socket> secure(std::move(std::get<tcp::socket>(stream_)), **context);
        if (!expect_peer_name(secure.native_handle(), host)) {
            return "cannot check the broker's name " + host;
        }
        stream_.emplace<asio::ssl::stream<tcp::socket>>(std::move(secure));
        context_ = std::move(*context);
        return std::nullopt;
    }

    asio::awaitable<boost::system::error_code> tls_handshake() {
        auto& secure = std::get<asio::ssl::stream<tcp::socket>>(stream_);
        auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, use_tuple);
        co_return ec;
    }

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        asio::mutable_buffer buffer) {
        return std::visit([&](auto& s) { return s.async_read_some(buffer, use_tuple); }, stream_);
    }

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(
        asio::const_buffer buffer) {
        return std::visit([&](auto& s) { return asio::async_write(s, buffer, use_tuple); },
                          stream_);
    }

    template <class Handler>
    void write_all(asio::const_buffer buffer, Handler&& handler) {
        std::visit([&](auto& s) { asio::async_write(s, buffer, std::forward<Handler>(handler)); },
                   stream_);
    }

    /// What the kernel takes at once of `buffer` on a plain stream; 0 on TLS.
    std::size_t write_now(asio::const_buffer buffer, boost::system::error_code& ec) {
        ec.clear();
        if (auto* plain = std::get_if<tcp::socket>(&stream_)) return plain->write_some(buffer, ec);
        return 0;
    }

    void close() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }

  private:
    static tcp::socket& lowest(tcp::socket& s) { return s; }
    static tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

    std::shared_ptr<asio::ssl::context> context_;  // declared first: outlives the stream
    std::variant<tcp::socket, asio::ssl::stream<tcp::socket>> stream_;
};

}  // namespace quarn::amqp::detail
