#pragma once
// Runs a task on another executor (a connection's strand) and awaits it, the
// caller's cancellation passed on.
//
// Not `co_await co_spawn(executor, work, use_awaitable)`: Boost 1.81's
// co_spawn passes a cancellation on to `executor` through a plain pointer
// into the caller's cancellation slot. The caller clears that slot when it
// resumes, so a cancellation that races the end of the work calls a
// destroyed handler (Asio issue 1332). Here the hand-over shares ownership of
// the signal it emits, and the signal reaches the work on its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace quarn::sync {

namespace asio = boost::asio;

template <class Executor, class T>
asio::awaitable<T> run_on(Executor executor, asio::awaitable<T> work) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
        // Cleared by the caller's resumption; what it holds is shared.
        caller.assign([signal, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [signal, type] { signal->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(
        executor, std::move(work),
        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace quarn::sync
