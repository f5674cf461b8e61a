#pragma once
// A sibling of Task: tasks of one kind started by one owner (a job's stream
// tasks), each on a strand of its own so they use every worker thread, their
// ends reported on one queue the owner waits on. Aborting one is done on its
// strand, where its cancellation slot lives; the group aborts what still
// runs when it goes, without waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_observability/span.hpp"
#include "quarn_sync/channel.hpp"
#include "runtime/task.hpp"

namespace quarn {

template <class Result>
class TaskGroup {
  public:
    /// How one task ended: its result, or the fatal error that ended it. A
    /// task ended by its abort reports nothing.
    using End = std::variant<Result, std::exception_ptr>;

    TaskGroup() : TaskGroup(sync::make_channel<End>()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { abort_all(); }

    /// Starts `work` on a new strand of `executor`, which must be the
    /// runtime's own: a strand made from the owner's strand would run every
    /// task of the group through it, on one thread. A member is a task of its
    /// own: its records carry no span of the owner's.
    void spawn(const asio::any_io_executor& executor, asio::awaitable<Result> work) {
        auto strand = asio::make_strand(executor);
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(
            obs::bind_span(strand, nullptr), std::move(work),
            asio::bind_cancellation_slot(
                signal->slot(),
                asio::bind_executor(
                    strand, [signal, ends = ends_tx_](std::exception_ptr error, Result result) {
                        if (error && is_abort(error)) return;
                        // A closed queue means the owner is gone: dropped.
                        static_cast<void>(
                            ends.send(error ? End{std::move(error)} : End{std::move(result)}));
                    })));
        running_.push_back({std::move(strand), std::move(signal)});
        ++count_;
    }

    /// Tasks started and not yet taken back through `try_take`.
    std::size_t running() const noexcept { return count_; }

    /// The next end without waiting.
    std::optional<End> try_take() {
        auto end = ends_rx_.try_receive();
        if (end) --count_;
        return end;
    }

    /// Completes once an end is queued, taking nothing (see
    /// sync::Receiver::async_wait_ready); never while no task runs.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return ends_rx_.async_wait_ready(std::forward<Token>(token));
    }

    /// Each task stops at its next suspension point; none is awaited.
    void abort_all() {
        for (auto& [strand, signal] : running_) {
            asio::dispatch(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        }
        running_.clear();
        count_ = 0;
    }

  private:
    explicit TaskGroup(std::pair<sync::Sender<End>, sync::Receiver<End>> ends)
        : ends_tx_(std::move(ends.first)), ends_rx_(std::move(ends.second)) {}

    struct Running {
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    // The group keeps a sender itself, so the queue never closes under a
    // wait while the group lives.
    sync::Sender<End> ends_tx_;
    sync::Receiver<End> ends_rx_;
    std::vector<Running> running_;
    std::size_t count_ = 0;
};

}  // namespace quarn
