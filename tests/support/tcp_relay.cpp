/*
 * Forwards TCP connections accepted on a loopback port of the system's choosing to one fixed local
 * port, and can reset them all on request. One thread runs the io_context: a coroutine accepts,
 * spawns one coroutine per connection, and that one connects upstream and pumps both directions.
 * The list of live socket pairs belongs to that thread, so a cut is posted to it and waited for.
 * The accept counter is read from other threads and has a mutex instead.
 */
#include "tcp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <quarn_sync/awaitable.hpp>

#include <future>
#include <list>
#include <mutex>

#include "relay.hpp"

namespace quarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using sync::use_tuple;

// The acceptor is built from `io`, so `io` must stay declared before it.
struct TcpRelay::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::endpoint target;
    // Both sockets of each relayed connection; on the io thread.
    std::list<std::pair<std::weak_ptr<tcp::socket>, std::weak_ptr<tcp::socket>>> pairs;
    // Guards `accepted` alone; `pairs` needs no lock because one thread touches it.
    mutable std::mutex mutex;
    std::size_t accepted = 0;
};

namespace {

// Linger with a timeout of zero turns close into a reset instead of an orderly FIN. A socket
// already freed or closed is skipped.
void reset(const std::weak_ptr<tcp::socket>& weak) {
    const auto socket = weak.lock();
    if (!socket || !socket->is_open()) return;
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::linger(true, 0), ignored);
    socket->close(ignored);
}

// The coroutine frame owns both sockets, and `pairs` holds weak pointers, so a connection whose
// two pumps have ended frees its sockets and its entry expires.
asio::awaitable<void> serve(TcpRelay::State* state, std::shared_ptr<tcp::socket> client) {
    auto upstream = std::make_shared<tcp::socket>(state->io);
    auto [error] = co_await upstream->async_connect(state->target, use_tuple);
    if (error) co_return;
    state->pairs.emplace_back(client, upstream);
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions, so a half-close on one side still lets the other finish.
    co_await (relay(*client, *upstream) && relay(*upstream, *client));
}

asio::awaitable<void> accept_loop(TcpRelay::State* state) {
    while (true) {
        auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (error) co_return;
        {
            const std::lock_guard lock(state->mutex);
            ++state->accepted;
        }
        asio::co_spawn(state->io, serve(state, std::make_shared<tcp::socket>(std::move(socket))),
                       asio::detached);
    }
}

}  // namespace

TcpRelay::TcpRelay(unsigned short target_port) : state_(std::make_unique<State>()) {
    state_->target = tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port);
    // Spawned before the thread starts, so run() finds work and does not return at once.
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

TcpRelay::~TcpRelay() {
    // Without the stop, the pending accept would keep run(), and so the join, waiting.
    state_->io.stop();
    thread_.join();
}

unsigned short TcpRelay::port() const {
    return state_->acceptor.local_endpoint().port();
}

// Must be called from outside the io thread: it blocks until the posted handler has run there.
std::size_t TcpRelay::cut() {
    std::promise<std::size_t> done;
    asio::post(state_->io, [this, &done] {
        std::size_t n = 0;
        for (const auto& [a, b] : state_->pairs) {
            // Both sockets gone means the connection ended by itself, so it is not counted.
            if (a.expired() && b.expired()) continue;
            reset(a);
            reset(b);
            ++n;
        }
        state_->pairs.clear();
        done.set_value(n);
    });
    return done.get_future().get();
}

std::size_t TcpRelay::accepted() const {
    const std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

}  // namespace quarn::test
