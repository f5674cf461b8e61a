/*
 * Accepts loopback connections on one background thread and treats them as the mode asks.
 * accept_loop closes a new socket, parks it in a held list, or hands it to read_all, which gathers
 * bytes until reading fails, stores them as one finished entry and wakes wait_for. The test's
 * thread sees results through the mutex, the condition variable and an atomic byte count, while
 * release() posts its work to the background thread.
 */
#include "tcp_receiver.hpp"

#include <sys/ioctl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <quarn_sync/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

namespace quarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using sync::use_tuple;

struct TcpReceiver::State {
    State(Mode m, const std::string& address)
        : mode(m), acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {}
    // Needs no lock: once the thread runs, the coroutines and the handler posted by release() use
    // it there alone.
    Mode mode;
    // Declared before the acceptor and the held sockets, which are built on it and must be
    // destroyed first.
    asio::io_context io{1};
    tcp::acceptor acceptor;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> done;
    std::size_t accepted = 0;
    std::atomic<std::uint64_t> received{0};
    std::list<tcp::socket> held;
    std::vector<int> held_fds;  // under mutex; open until the receiver ends
};

namespace {

// The state outlives every task: the receiver stops and joins its thread
// before the state goes.
asio::awaitable<void> read_all(TcpReceiver::State* state, tcp::socket socket) {
    std::string data;
    std::vector<char> buffer(256 * 1024);
    asio::steady_timer pause(state->io);
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        // End of stream and a reset look the same here: either way what arrived so far becomes a
        // finished entry.
        if (ec) break;
        data.append(buffer.data(), n);
        state->received += n;
        if (state->mode == TcpReceiver::Mode::SlowRead) {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(use_tuple);
        }
    }
    const std::lock_guard lock(state->mutex);
    state->done.push_back(std::move(data));
    state->changed.notify_all();
}

asio::awaitable<void> accept_loop(TcpReceiver::State* state) {
    while (true) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        {
            const std::lock_guard lock(state->mutex);
            ++state->accepted;
        }
        switch (state->mode) {
            case TcpReceiver::Mode::CloseAtOnce:
                socket.close();
                break;
            case TcpReceiver::Mode::NeverRead:
            case TcpReceiver::Mode::Gated: {
                const std::lock_guard lock(state->mutex);
                // The descriptor is taken before the move, since a moved-from socket no longer has
                // it.
                state->held_fds.push_back(socket.native_handle());
                state->held.push_back(std::move(socket));
                break;
            }
            default:
                asio::co_spawn(state->io, read_all(state, std::move(socket)), asio::detached);
        }
    }
}

}  // namespace

TcpReceiver::TcpReceiver(Mode mode, const std::string& address)
    : state_(std::make_unique<State>(mode, address)),
      port_(state_->acceptor.local_endpoint().port()) {
    // A small receive buffer makes a receiver that stops reading push back soon.
    if (mode == Mode::NeverRead || mode == Mode::SlowRead || mode == Mode::Gated) {
        // Accepted sockets inherit the listener's buffer size, so it is set before the accept loop
        // starts.
        state_->acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    }
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

TcpReceiver::~TcpReceiver() {
    // Stopping makes run() return even with reads pending; the join must follow before state_ is
    // destroyed, because the coroutines hold a raw pointer to it.
    state_->io.stop();
    thread_.join();
}

std::vector<std::string> TcpReceiver::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // On timeout the result simply holds fewer than count entries, so callers must check its size.
    state_->changed.wait_for(lock, limit, [&] { return state_->done.size() >= count; });
    return state_->done;
}

void TcpReceiver::release() {
    asio::post(state_->io, [state = state_.get()] {
        // The mode changes in the same handler that empties the held list, so a connection
        // accepted later goes straight to read_all and none stays parked.
        state->mode = Mode::Read;
        for (auto& socket : state->held) {
            asio::co_spawn(state->io, read_all(state, std::move(socket)), asio::detached);
        }
        state->held.clear();
    });
}

std::uint64_t TcpReceiver::received() const {
    return state_->received.load();
}

std::uint64_t TcpReceiver::unread() const {
    const std::lock_guard lock(state_->mutex);
    std::uint64_t total = 0;
    for (const int fd : state_->held_fds) {
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) == 0) total += static_cast<std::uint64_t>(waiting);
    }
    return total;
}

bool TcpReceiver::wait_until_blocked(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t before = unread();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::uint64_t now = unread();
        // Two equal samples 50 ms apart count as blocked, for example 0, 65536, 65536. Zero does
        // not, as the sender may not have begun.
        if (now > 0 && now == before) return true;
        before = now;
    }
    return false;
}

std::size_t TcpReceiver::accepted() const {
    const std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

}  // namespace quarn::test
