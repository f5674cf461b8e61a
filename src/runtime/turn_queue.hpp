#pragma once
// Short calls of many tasks on the blocking pool, at most N at once, first
// come first served. A thread done with one call takes the next queued one
// at once: a call that waits its turn needs no worker thread woken to start
// it, so a place never stands empty while calls wait (on a small host the
// places are few, and the hop would idle a CPU at every turn).

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/blocking.hpp"

namespace quarn {

class TurnQueue {
    struct State;

  public:
    explicit TurnQueue(unsigned places);

    /// Whether calls wait for a place: a long call can end its turn early
    /// and let them in. Copyable into a call; outlives the queue.
    class Waiters {
      public:
        bool any() const noexcept;

      private:
        friend class TurnQueue;
        explicit Waiters(std::shared_ptr<const State> state) : state_(std::move(state)) {}
        std::shared_ptr<const State> state_;
    };
    Waiters waiters() const { return Waiters(state_); }

    /// Runs `call` on `pool` now if fewer than the places run, else once
    /// those queued before it have. `call` must own what it touches: its
    /// caller may be gone before it runs. The pool's refusal (no call runs
    /// and no thread can start) is returned, and then `call` is dropped.
    std::error_code submit(BlockingExecutor pool, std::function<void()> call);

    /// The places taken (a call running, or about to), and the calls
    /// waiting for one.
    unsigned running() const;
    std::size_t queued() const;

  private:
    struct State {
        explicit State(unsigned n) : places(n) {}
        const unsigned places;
        mutable std::mutex mutex;
        std::deque<std::function<void()>> queued;
        // queued.size(), for a running call to read without the lock.
        std::atomic<std::size_t> waiting{0};
        unsigned running = 0;

        // The next call for a runner done with one; none: the runner leaves.
        std::function<void()> next();
    };
    // Shared with the runners, which may outlive the queue's owner.
    std::shared_ptr<State> state_;
};

}  // namespace quarn
