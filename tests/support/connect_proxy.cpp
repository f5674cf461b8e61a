/*
 * Runs a tunnelling proxy on its own thread: one io_context drives an accept loop, and each
 * accepted connection gets a coroutine that reads the request head, notes the target, dials it and
 * relays bytes both ways. The test thread and the io thread meet in State, where the mutex covers
 * the recorded targets. The answer mode is set before the thread starts and only read afterwards.
 */
#include "connect_proxy.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <quarn_sync/awaitable.hpp>

#include "relay.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

namespace quarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using sync::use_tuple;

struct ConnectProxy::State {
    asio::io_context io{1};
    // Port 0 lets the system pick a free port, which url() reads back from the acceptor. The
    // io_context has to be declared first, because the acceptor is built on it.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    ConnectProxy::Answer answer = ConnectProxy::Answer::Tunnel;
    mutable std::mutex mutex;
    std::vector<std::string> targets;
};

namespace {

std::optional<tcp::endpoint> numeric_endpoint(const std::string& target) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    unsigned short port = 0;
    const char* end = target.data() + target.size();
    if (std::from_chars(target.data() + colon + 1, end, port).ptr != end) return std::nullopt;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(target.substr(0, colon), error);
    if (error) return std::nullopt;
    return tcp::endpoint(address, port);
}

// The state outlives every task: the proxy stops and joins its thread first.
asio::awaitable<void> serve(ConnectProxy::State* state, tcp::socket client) {
    asio::streambuf head;
    auto [error, length] = co_await asio::async_read_until(client, head, "\r\n\r\n", use_tuple);
    if (error) co_return;
    const std::string text(asio::buffers_begin(head.data()),
                           asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(length));
    head.consume(length);
    constexpr std::string_view kConnect = "CONNECT ";
    std::optional<tcp::endpoint> endpoint;
    if (text.starts_with(kConnect)) {
        const std::string target =
            text.substr(kConnect.size(), text.find(' ', kConnect.size()) - kConnect.size());
        {
            // Recorded before the target is parsed or dialled, so targets() also lists those
            // answered with 407 or 502.
            const std::lock_guard lock(state->mutex);
            state->targets.push_back(target);
        }
        endpoint = numeric_endpoint(target);
    }
    if (state->answer == ConnectProxy::Answer::AskForCredentials) {
        constexpr std::string_view kAsk =
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(kAsk), use_tuple);
        co_return;
    }
    tcp::socket upstream(state->io);
    if (endpoint) {
        auto [connect_error] = co_await upstream.async_connect(*endpoint, use_tuple);
        // From here on an empty endpoint stands for every failure: not a CONNECT, not numeric, or
        // not reachable. All of them get the 502.
        if (connect_error) endpoint.reset();
    }
    const std::string_view answer = endpoint ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                             : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    auto [write_error, written] =
        co_await asio::async_write(client, asio::buffer(answer), use_tuple);
    if (write_error || !endpoint) co_return;
    // The client speaks first only after the answer, so nothing is left in `head`.
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions, since the two sockets live in this coroutine's frame.
    co_await (relay(client, upstream) && relay(upstream, client));
}

asio::awaitable<void> accept_loop(ConnectProxy::State* state) {
    while (true) {
        auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (error) co_return;
        asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

ConnectProxy::ConnectProxy(Answer answer) : state_(std::make_unique<State>()) {
    state_->answer = answer;
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    // The accept loop is queued before run() starts, so run() finds work and does not return at
    // once.
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

ConnectProxy::~ConnectProxy() {
    state_->io.stop();
    thread_.join();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::targets() const {
    const std::lock_guard lock(state_->mutex);
    return state_->targets;
}

}  // namespace quarn::test
