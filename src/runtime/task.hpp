#pragma once
// A long-running task that the main task can abort and wait for with a
// deadline: the publisher, the dispatch consumer and the periodic clean-up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "quarn_sync/cancel_token.hpp"

namespace quarn {

namespace asio = boost::asio;

/// True when `error` is the operation_aborted a task ends with when its
/// cancellation interrupts it, as opposed to a fault.
bool is_abort(const std::exception_ptr& error);

/// The system's text when `error` is a refused resource (no memory, no new
/// thread), which fails the one job or stream it hit; nullopt for anything
/// else, faults and aborts included.
std::optional<std::string> refusal_text(const std::exception_ptr& error);

class Task {
  public:
    /// Starts `work` on a new strand of `executor`. An exception that ends it,
    /// other than its abort, is a fatal error reported with `spawned_at`.
    static Task start(const asio::any_io_executor& executor, asio::awaitable<void> work,
                      std::source_location spawned_at = std::source_location::current());

    /// Stops the task at its next suspension point; what it holds is dropped.
    void abort() const;

    /// True once the task has ended, false when `limit` passed first. Must
    /// run on a strand.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

  private:
    struct State {
        explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal abort;  // used on `strand` only
        sync::CancelToken ended;
    };
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quarn
