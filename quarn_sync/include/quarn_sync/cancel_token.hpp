#pragma once
// A job's cancellation token: shared, fired at most once by any holder, and
// awaitable by every holder. Firing an already fired token does nothing.

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <mutex>

#include "quarn_sync/waiter.hpp"

namespace quarn::sync {

class CancelToken {
    using Signature = void(boost::system::error_code);

  public:
    CancelToken() : state_(std::make_shared<State>()) {}

    /// Fires the token; every current and future wait completes.
    void cancel() const {
        std::list<detail::Waiter<Signature>> woken;
        {
            const std::lock_guard lock(state_->mutex);
            if (state_->fired) return;
            state_->fired = true;
            woken.swap(state_->waiters);
        }
        for (auto& w : woken) std::move(w).complete(boost::system::error_code{});
    }

    bool is_cancelled() const {
        const std::lock_guard lock(state_->mutex);
        return state_->fired;
    }

    /// How many waits are parked (for tests that must act only once they are).
    std::size_t waiting() const {
        const std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

    /// Completes with success once the token is fired (at once if it was),
    /// or with operation_aborted if this wait is cancelled.
    template <boost::asio::completion_token_for<Signature> Token>
    auto async_wait(Token&& token) const {
        return boost::asio::async_initiate<Token, Signature>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                if (state->fired) {
                    lock.unlock();
                    detail::Waiter<Signature>::park(0, std::move(handler))
                        .complete(boost::system::error_code{});
                    return;
                }
                auto waiter = detail::Waiter<Signature>::park(++state->next_id, std::move(handler));
                detail::on_cancellation(waiter, state);
                state->waiters.push_back(std::move(waiter));
            },
            token);
    }

    friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept {
        return a.state_ == b.state_;
    }

  private:
    struct State {
        std::mutex mutex;
        bool fired = false;
        std::uint64_t next_id = 0;
        std::list<detail::Waiter<Signature>> waiters;  // erased without moving the others

        void abandon(std::uint64_t id) {
            std::unique_lock lock(mutex);
            const auto it = std::ranges::find(waiters, id, &detail::Waiter<Signature>::id);
            if (it == waiters.end()) return;
            auto waiter = std::move(*it);
            waiters.erase(it);
            lock.unlock();
            std::move(waiter).complete(boost::asio::error::operation_aborted);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace quarn::sync
