#pragma once
// One parked asynchronous operation of the synchronisation types: its
// type-erased handler, the work it keeps alive, and per-operation
// cancellation that unparks it with operation_aborted.

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace quarn::sync::detail {

namespace asio = boost::asio;

template <class Signature>
struct Waiter {
    Waiter(std::uint64_t waiter_id, asio::any_completion_handler<Signature> h,
           asio::any_io_executor w) noexcept
        : id(waiter_id), handler(std::move(h)), work(std::move(w)) {}
    Waiter(Waiter&&) noexcept = default;
    // Boost 1.81's any_completion_handler move assignment recurses without
    // end; waiters are only ever move-constructed.
    Waiter& operator=(Waiter&&) = delete;

    std::uint64_t id = 0;
    asio::any_completion_handler<Signature> handler;
    // Counts as outstanding work on the handler's executor while parked, so
    // an io_context does not run out of work under a waiting task.
    asio::any_io_executor work;

    template <class Handler>
    static Waiter park(std::uint64_t id, Handler&& handler) {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        return Waiter{id, asio::any_completion_handler<Signature>(std::forward<Handler>(handler)),
                      std::move(work)};
    }

    /// Runs the handler later on its own executor, never inline: callers may
    /// hold locks, and a waiter must not run on the firing thread's stack.
    /// Deferred, not posted: on a worker of the same context it then runs on
    /// this thread once the current handler returns instead of waking
    /// another worker for it.
    template <class... Args>
    void complete(Args&&... args) && {
        auto executor = std::move(work);
        asio::defer(executor, asio::append(std::move(handler), std::forward<Args>(args)...));
    }

    /// Runs the handler on this thread before returning if its executor
    /// allows (a plain io_context executor on one of its threads), otherwise
    /// as `complete`. Only for a caller that holds no lock and nothing the
    /// resumed task may change.
    template <class... Args>
    void resume_now(Args&&... args) && {
        auto executor = std::move(work);
        asio::dispatch(executor, asio::append(std::move(handler), std::forward<Args>(args)...));
    }

    /// Runs the handler through the executor's queue: for a completion
    /// inside the initiating function, which must never run the handler.
    template <class... Args>
    void post(Args&&... args) && {
        auto executor = std::move(work);
        asio::post(executor, asio::append(std::move(handler), std::forward<Args>(args)...));
    }
};

/// Lets a cancellation of the parked operation unpark it through
/// `owner->abandon(id)`. Installed in the type-erased handler's own slot: the
/// erasure takes over the original slot and forwards from it. `owner` is held
/// weakly, so a late cancellation after the owner is gone does nothing.
template <class Signature, class State>
void on_cancellation(Waiter<Signature>& waiter, const std::shared_ptr<State>& owner) {
    auto slot = waiter.handler.get_cancellation_slot();
    if (!slot.is_connected()) return;
    slot.template emplace<std::function<void(asio::cancellation_type)>>(
        [weak = std::weak_ptr<State>(owner), id = waiter.id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto state = weak.lock()) state->abandon(id);
        });
}

}  // namespace quarn::sync::detail
