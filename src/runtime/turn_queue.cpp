#include "runtime/turn_queue.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace quarn {

TurnQueue::TurnQueue(unsigned places) : state_(std::make_shared<State>(std::max(1u, places))) {}

std::function<void()> TurnQueue::State::next() {
    const std::lock_guard lock(mutex);
    if (queued.empty()) {
        --running;
        return {};
    }
    auto call = std::move(queued.front());
    queued.pop_front();
    waiting.store(queued.size(), std::memory_order_relaxed);
    return call;
}

std::error_code TurnQueue::submit(BlockingExecutor pool, std::function<void()> call) {
    // Held while the runner is posted: calls are queued only while every
    // place runs, so a runner is alive whenever one waits, the pool (which
    // refuses only with no thread at all) cannot refuse then, and a refused
    // runner leaves no call behind.
    const std::lock_guard lock(state_->mutex);
    if (state_->running >= state_->places) {
        state_->queued.push_back(std::move(call));
        state_->waiting.store(state_->queued.size(), std::memory_order_relaxed);
        return {};
    }
    // A runner gives up its CPU after each call: it never sleeps while calls
    // are queued, and would otherwise keep what shares the CPUs with it (the
    // workers that wait to see a call's result, the peers on this host)
    // waiting for their next tick.
    auto runner = [state = state_, first = std::move(call)]() mutable {
        for (auto turn = std::move(first); turn; turn = state->next()) {
            turn();
            std::this_thread::yield();
        }
    };
    const std::error_code refused = pool.pool().post(runner);
    if (!refused) ++state_->running;
    return refused;
}

bool TurnQueue::Waiters::any() const noexcept {
    return state_->waiting.load(std::memory_order_relaxed) != 0;
}

unsigned TurnQueue::running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::size_t TurnQueue::queued() const {
    const std::lock_guard lock(state_->mutex);
    return state_->queued.size();
}

}  // namespace quarn
