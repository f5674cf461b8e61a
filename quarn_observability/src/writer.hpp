#pragma once
// The background writer: a bounded queue of formatted lines in front of one
// thread that writes them to a sink in order. Emitters never wait: a line
// that finds the queue full is dropped and counted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::obs {

class LineSink {
  public:
    virtual ~LineSink() = default;
    /// Writes one or more whole lines; false when they could not be written
    /// (they are then counted as dropped). Runs on the writer thread only.
    virtual bool write(std::string_view lines) = 0;
};

class Writer {
  public:
    /// capacity 0: a line is taken only when the writer thread is already
    /// waiting for one.
    Writer(std::unique_ptr<LineSink> sink, std::uint64_t capacity);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    /// Queues a line; false when it was dropped (queue full or writer stopped).
    bool submit(std::string line) noexcept;

    /// Writes out every queued line, then stops the thread. Idempotent.
    void shutdown() noexcept;

    /// Waits up to `timeout` until every line queued so far is written.
    bool flush(std::chrono::milliseconds timeout) noexcept;

    /// Lines lost outside the queue (a console write that failed) count too.
    void note_dropped(std::uint64_t lines) noexcept;

    std::uint64_t dropped() const noexcept;

  private:
    void run();

    const std::unique_ptr<LineSink> sink_;
    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    std::uint64_t dropped_ = 0;
    bool waiting_ = false;  // writer thread blocked on an empty queue
    bool writing_ = false;  // writer thread holds a batch
    bool closed_ = false;
    std::thread thread_;
};

/// Writes to a file descriptor it does not own (standard error).
class FdSink final : public LineSink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool write(std::string_view lines) override;

  private:
    int fd_;
};

/// Discards everything (text formats without a usable log file).
class NullSink final : public LineSink {
  public:
    bool write(std::string_view) override { return true; }
};

/// Writes the whole buffer to `fd`, retrying short writes; false on error.
bool write_all(int fd, std::string_view data) noexcept;

}  // namespace quarn::obs
