/*
 * Moves lines from submitting threads to a sink on one background thread. submit() queues a line,
 * run() takes the whole queue as one batch and writes it without the lock, and shutdown() closes
 * the queue and waits for the rest to be written. mutex_ guards the queue, the flags and the drop
 * count.
 */
#include "writer.hpp"

#include <unistd.h>
#include <cerrno>
#include <utility>

namespace quarn::obs {

bool write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FdSink::write(std::string_view lines) {
    return write_all(fd_, lines);
}

// The thread starts inside the initializer list, so thread_ has to stay the last member declared
// for run() to find the others built.
Writer::Writer(std::unique_ptr<LineSink> sink, std::uint64_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { run(); }) {}

Writer::~Writer() {
    shutdown();
}

bool Writer::submit(std::string line) noexcept {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        // With capacity 0 a line needs a waiting writer and an empty queue; taking it clears
        // waiting_, so a second line is refused until the writer waits again.
        const bool room = capacity_ == 0 ? (waiting_ && queue_.empty()) : queue_.size() < capacity_;
        if (closed_ || !room) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
        // A writer busy with a batch comes back for the queue by itself:
        // only a sleeping one costs a wake-up.
        wake = std::exchange(waiting_, false);
    }
    if (wake) wake_.notify_one();
    return true;
}

void Writer::run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (true) {
        waiting_ = queue_.empty();
        wake_.wait(lock, [this] { return !queue_.empty() || closed_; });
        waiting_ = false;
        if (queue_.empty()) break;  // closed and drained
        std::deque<std::string> taken;
        taken.swap(queue_);
        writing_ = true;
        // Unlocked during the write, so a slow sink does not hold up submit(); writing_ tells
        // flush() that these lines are still pending.
        lock.unlock();
        batch.clear();
        for (const auto& line : taken) batch += line;
        const bool written = sink_->write(batch);
        lock.lock();
        if (!written) dropped_ += taken.size();
        writing_ = false;
        if (queue_.empty()) drained_.notify_all();
    }
    drained_.notify_all();
}

void Writer::shutdown() noexcept {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_one();
    // A thread cannot join itself, and after the first join it is no longer joinable, so a
    // repeated call has nothing left to wait for.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool Writer::flush(std::chrono::milliseconds timeout) noexcept {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as the last batch may still be in the sink.
    return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void Writer::note_dropped(std::uint64_t lines) noexcept {
    const std::lock_guard lock(mutex_);
    dropped_ += lines;
}

std::uint64_t Writer::dropped() const noexcept {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace quarn::obs
