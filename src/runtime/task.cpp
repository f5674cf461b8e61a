/*
 * Runs a coroutine detached on its own strand and tells aborts and refused resources apart from
 * faults. The handle, the completion handler and a pending abort share one state block, so it
 * outlives whichever goes first. Completion fires the token that a waiter races against a timer.
 */
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <new>
#include <system_error>

#include "quarn_observability/panic.hpp"
#include "quarn_sync/awaitable.hpp"

namespace quarn {

namespace {

using sync::use_tuple;

}  // namespace

// `error` must not be null, since rethrowing a null pointer is undefined; `start` tests it first.
bool is_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> refusal_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return std::generic_category().message(ENOMEM);
    } catch (const std::system_error& e) {  // std::thread
        // The std and Boost system_error types do not derive from each other, so each needs its
        // own handler.
        return e.code().message();
    } catch (const boost::system::system_error& e) {  // Asio's own threads
        if (e.code() == asio::error::operation_aborted) return std::nullopt;
        return e.code().message();
    } catch (...) {
        return std::nullopt;
    }
}

Task Task::start(const asio::any_io_executor& executor, asio::awaitable<void> work,
                 std::source_location spawned_at) {
    auto state = std::make_shared<State>(asio::make_strand(executor));
    auto slot = state->abort.slot();
    asio::co_spawn(
        state->strand, std::move(work),
        asio::bind_cancellation_slot(slot, [state, spawned_at](const std::exception_ptr& error) {
            // Fired before any report and whatever the outcome, so a fault or an abort releases a
            // waiter too.
            state->ended.cancel();
            if (error && !is_abort(error)) obs::report_fatal(error, spawned_at);
        }));
    return Task(std::move(state));
}

void Task::abort() const {
    // Cancellation signals are not thread-safe, so the emit runs on the strand the coroutine uses.
    asio::dispatch(state_->strand,
                   [state = state_] { state->abort.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<bool> Task::wait_for(std::chrono::steady_clock::duration limit) const {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto ended = state_->ended;
    auto outcome = co_await (ended.async_wait(use_tuple) || deadline.async_wait(use_tuple));
    // With a limit of 5 s, a task ending after 2 s gives index 0, so true; if the timer wins, the
    // task runs on.
    co_return outcome.index() == 0;
}

}  // namespace quarn
