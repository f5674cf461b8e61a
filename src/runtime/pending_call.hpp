#pragma once
// A blocking call started at once and awaited later, so that the caller
// does its own work while it runs (a stream reads its next block while the
// current one goes out). Unlike two tasks joined by an awaitable operator it
// spawns no coroutine, and a call that is done by the time it is awaited is
// taken without a wait.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "runtime/blocking.hpp"
#include "runtime/turn_queue.hpp"

namespace quarn {

template <class Result>
class PendingCall {
  public:
    explicit PendingCall(BlockingExecutor pool) : pool_(pool) {}

    /// Runs `fn` on the pool; `get` takes its result. One call at a time.
    /// `fn` must own what it touches: its caller may be gone before it
    /// returns. The pool's refusal (no thread can start) is returned, and
    /// then nothing runs.
    template <class F>
    std::error_code start(F fn) {
        auto work = wrap(std::move(fn));
        const std::error_code refused = pool_.pool().post(work);
        if (refused) call_.reset();
        return refused;
    }

    /// As `start`, the call waiting its turn in `queue` behind the others
    /// queued there; `fn` must be copyable.
    template <class F>
    std::error_code start_in(TurnQueue& queue, F fn) {
        const std::error_code refused = queue.submit(pool_, wrap(std::move(fn)));
        if (refused) call_.reset();
        return refused;
    }

    /// The result of the call started last, once it has returned; none
    /// when the awaiting task is cancelled first (the call still runs to
    /// its end, with what it owns).
    asio::awaitable<std::optional<Result>> get() {
        const auto call = std::exchange(call_, nullptr);
        if (!call) co_return std::nullopt;
        if (auto done = call->take()) co_return done;
        auto [ec] = co_await call->done.async_wait(sync::use_tuple);
        if (ec) co_return std::nullopt;
        co_return call->take();
    }

  private:
    template <class F>
    auto wrap(F fn) {
        call_ = std::make_shared<Call>();
        return [call = call_, fn = std::move(fn)]() mutable {
            auto result = fn();
            {
                const std::lock_guard lock(call->mutex);
                call->result.emplace(std::move(result));
            }
            call->done.cancel();
        };
    }

    struct Call {
        std::mutex mutex;
        std::optional<Result> result;
        sync::CancelToken done;  // fired once `result` is set

        std::optional<Result> take() {
            const std::lock_guard lock(mutex);
            return std::exchange(result, std::nullopt);
        }
    };

    BlockingExecutor pool_;
    std::shared_ptr<Call> call_;
};

}  // namespace quarn
