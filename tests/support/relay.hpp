#pragma once
// Bytes from one socket to another until either side ends, then the
// writing side of the second shut down: the pump of the test proxies.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <quarn_sync/awaitable.hpp>

#include <array>

namespace quarn::test {

inline boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket& from,
                                          boost::asio::ip::tcp::socket& to) {
    namespace asio = boost::asio;
    std::array<char, 64 * 1024> buffer;
    while (true) {
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), sync::use_tuple);
        if (read_error) break;
        auto [write_error, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), sync::use_tuple);
        if (write_error) break;
    }
    boost::system::error_code ignored;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quarn::test
