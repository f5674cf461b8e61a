#pragma once
// An unbounded first-in first-out channel with any number of sending handles
// and one receiver. Sending never waits and fails only once the receiver is
// gone; the receiver sees channel_closed once every sender is gone and the
// queue is drained. Usable from any thread and from Asio coroutines.

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "quarn_sync/waiter.hpp"

namespace quarn::sync {

namespace detail {

template <class T>
struct ChannelState {
    using Signature = void(boost::system::error_code, T);
    using ReadySignature = void(boost::system::error_code);

    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::uint64_t next_id = 0;
    std::optional<Waiter<Signature>> waiter;             // the receiver's pending receive
    std::optional<Waiter<ReadySignature>> ready_waiter;  // its pending wait_ready

    void abandon(std::uint64_t id) {
        std::unique_lock lock(mutex);
        if (waiter && waiter->id == id) {
            auto w = std::move(*waiter);
            waiter.reset();
            lock.unlock();
            std::move(w).complete(boost::asio::error::operation_aborted, T{});
        } else if (ready_waiter && ready_waiter->id == id) {
            auto w = std::move(*ready_waiter);
            ready_waiter.reset();
            lock.unlock();
            std::move(w).complete(boost::asio::error::operation_aborted);
        }
    }

    // Called with the lock held once a value is queued or the last sender
    // has gone.
    std::optional<Waiter<ReadySignature>> take_ready_waiter() {
        auto w = std::move(ready_waiter);
        ready_waiter.reset();
        return w;
    }

    // Called with the lock held; hands the parked receive its outcome.
    std::optional<Waiter<Signature>> take_waiter_if_ready() {
        if (!waiter || (queue.empty() && senders > 0)) return std::nullopt;
        auto w = std::move(waiter);
        waiter.reset();
        return w;
    }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        const std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    /// Queues `value`; false (and the value dropped) once the receiver is gone.
    [[nodiscard]] bool send(T value) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        if (state_->waiter) {
            auto w = std::move(*state_->waiter);
            state_->waiter.reset();
            lock.unlock();
            std::move(w).complete(boost::system::error_code{}, std::move(value));
            return true;
        }
        state_->queue.push_back(std::move(value));
        auto ready = state_->take_ready_waiter();
        lock.unlock();
        if (ready) std::move(*ready).complete(boost::system::error_code{});
        return true;
    }

    /// Queues `value` in the place of the queued value `same` picks, which
    /// is dropped, so a newer state never waits behind an older one of the
    /// same thing; queues it last when none is picked. False once the
    /// receiver is gone.
    template <class Same>
    [[nodiscard]] bool send_replacing(T value, Same&& same) const {
        {
            const std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            for (auto& queued : state_->queue) {
                if (same(queued)) {
                    queued = std::move(value);
                    return true;
                }
            }
        }
        return send(std::move(value));
    }

  private:
    void release() noexcept {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        --state_->senders;
        auto w = state_->take_waiter_if_ready();
        // Built in place: a waiter is never move-assigned.
        auto ready =
            state_->senders == 0
                ? state_->take_ready_waiter()
                : std::optional<detail::Waiter<typename detail::ChannelState<T>::ReadySignature>>{};
        lock.unlock();
        if (w) std::move(*w).complete(boost::asio::experimental::error::channel_closed, T{});
        if (ready) std::move(*ready).complete(boost::system::error_code{});
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
    using Signature = typename detail::ChannelState<T>::Signature;

  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    /// Completes with the next value; with channel_closed once every sender
    /// is gone and the queue is empty; with operation_aborted if cancelled.
    template <boost::asio::completion_token_for<Signature> Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                const std::uint64_t id = ++state->next_id;
                if (!state->queue.empty()) {
                    T value = std::move(state->queue.front());
                    state->queue.pop_front();
                    lock.unlock();
                    detail::Waiter<Signature>::park(id, std::move(handler))
                        .complete(boost::system::error_code{}, std::move(value));
                    return;
                }
                if (state->senders == 0) {
                    lock.unlock();
                    detail::Waiter<Signature>::park(id, std::move(handler))
                        .complete(boost::asio::experimental::error::channel_closed, T{});
                    return;
                }
                auto waiter = detail::Waiter<Signature>::park(id, std::move(handler));
                detail::on_cancellation(waiter, state);
                state->waiter.emplace(std::move(waiter));
            },
            token);
    }

    /// Completes once a value is queued or every sender is gone, taking
    /// nothing: unlike a receive, it can lose the race of an awaitable `||`
    /// without losing a value. Follow it with try_receive / is_closed.
    template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
    auto async_wait_ready(Token&& token) {
        using ReadySignature = typename detail::ChannelState<T>::ReadySignature;
        return boost::asio::async_initiate<Token, ReadySignature>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                const std::uint64_t id = ++state->next_id;
                if (!state->queue.empty() || state->senders == 0) {
                    lock.unlock();
                    detail::Waiter<ReadySignature>::park(id, std::move(handler))
                        .complete(boost::system::error_code{});
                    return;
                }
                auto waiter = detail::Waiter<ReadySignature>::park(id, std::move(handler));
                detail::on_cancellation(waiter, state);
                state->ready_waiter.emplace(std::move(waiter));
            },
            token);
    }

    /// Completes a pending receive or readiness wait with operation_aborted;
    /// queued values stay.
    void cancel() {
        std::unique_lock lock(state_->mutex);
        auto w = std::move(state_->waiter);
        state_->waiter.reset();
        auto ready = state_->take_ready_waiter();
        lock.unlock();
        if (w) std::move(*w).complete(boost::asio::error::operation_aborted, T{});
        if (ready) std::move(*ready).complete(boost::asio::error::operation_aborted);
    }

    /// The next queued value without waiting.
    std::optional<T> try_receive() {
        const std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    /// Whether a receive or a readiness wait is parked (for tests that must
    /// act only once the receiver waits).
    bool waiting() const {
        const std::lock_guard lock(state_->mutex);
        return state_->waiter.has_value() || state_->ready_waiter.has_value();
    }

    /// True once every sender is gone and nothing is left to receive.
    bool is_closed() const {
        const std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

  private:
    // Later sends fail; queued values are dropped with the receiver.
    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            const std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;  // from here every send fails
            dropped.swap(state_->queue);
        }
        cancel();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quarn::sync
