#include "runtime/blocking.hpp"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace quarn {

BlockingPool::BlockingPool(unsigned max_threads, unsigned min_threads,
                           std::chrono::milliseconds idle_exit)
    : max_(std::max(1u, max_threads)), min_(min_threads), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
    work_.reset();
    io_.stop();
    std::unique_lock lock(mutex_);
    left_.wait(lock, [this] { return threads_ == 0; });
}

unsigned BlockingPool::threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
}

// A new thread only when the work queued outnumbers the idle threads.
std::optional<std::error_code> BlockingPool::reserve() {
    const std::lock_guard lock(mutex_);
    ++queued_;
    if (queued_ <= idle_ || threads_ >= max_) return std::nullopt;
    try {
        std::thread([this] { run(); }).detach();
        ++threads_;
        ++idle_;  // counted idle until it takes work
    } catch (const std::system_error& e) {
        // Others will take the work in time; with none, it could never run.
        if (threads_ == 0) {
            --queued_;
            return e.code();
        }
    }
    return std::nullopt;
}

void BlockingPool::started() {
    const std::lock_guard lock(mutex_);
    --queued_;
    --idle_;
}

void BlockingPool::run() {
    // A write from the pool to a socket whose peer has gone fails with
    // EPIPE, as the service's own writes do, instead of raising SIGPIPE at
    // a process that may not ignore it (sendfile has no MSG_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
        const std::size_t ran = io_.run_one_for(idle_exit_);
        std::unique_lock lock(mutex_);
        if (ran > 0) {
            ++idle_;  // back from its work
            continue;
        }
        if (io_.stopped() || (threads_ > min_ && queued_ < idle_)) {
            --threads_;
            --idle_;
            // The last touch of this object: the destructor waits for it.
            left_.notify_all();
            return;
        }
    }
}

}  // namespace quarn
