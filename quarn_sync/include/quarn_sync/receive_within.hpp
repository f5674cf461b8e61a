#pragma once
// A receive with a deadline for tasks on a strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>

#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/channel.hpp"

namespace quarn::sync {

/// The next value (or the channel's error), or nullopt when nothing came
/// within `limit`. A cancellation of the calling task still reaches the
/// receive (operation_aborted). Must run on a strand, where the deadline's
/// handler and the receive's completion run one after the other.
///
/// Not `||` with a timer: that also waits for the cancelled timer's own
/// completion, which lands on another worker, before the task goes on.
template <class T>
boost::asio::awaitable<std::optional<std::tuple<boost::system::error_code, T>>> receive_within(
    Receiver<T>& receiver, std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    struct Deadline {
        bool expired = false;
        bool settled = false;  // the receive has completed: a late tick does nothing
    };
    const auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([deadline, &receiver](boost::system::error_code ec) {
        if (ec || deadline->settled) return;
        deadline->expired = true;
        receiver.cancel();
    });
    auto received = co_await receiver.async_receive(use_tuple);
    deadline->settled = true;
    timer.cancel();
    if (deadline->expired && std::get<0>(received) == asio::error::operation_aborted) {
        co_return std::nullopt;
    }
    co_return received;
}

}  // namespace quarn::sync
