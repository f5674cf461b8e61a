#pragma once
// A thread that drives one libcurl multi handle for many transfers through
// its socket interface: one poll over the sockets libcurl names, then work
// only for the transfers whose sockets are ready (the easy loop would try
// every transfer at every wake-up, a syscall each). Other threads talk to it
// through a queue of commands and a wake-up pipe.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

namespace quarn {

/// What the curl thread drives: one easy handle and what it fills.
class CurlTransfer {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~CurlTransfer() = default;
    /// Adds the easy handle to `multi` (its CURLOPT_PRIVATE is this object);
    /// false when it could not, with the error kept (detach follows).
    virtual bool attach(CURLM* multi) = 0;
    /// The transfer ended with `result`, or was removed (multi is null when
    /// it was never attached): hands what is left over.
    virtual void detach(CURLM* multi, CURLcode result) = 0;
    /// Called about every `CurlThread::kIdleFlush`.
    virtual void flush_if_idle(TimePoint now) = 0;
    virtual bool aborted() const noexcept = 0;
    /// Marks it aborted as the thread stops, without a command.
    virtual void abort_quietly() noexcept = 0;
    virtual CURL* easy() const noexcept = 0;
};

class CurlThread {
  public:
    /// How long a transfer may sit idle before a partial block is written,
    /// so that a slow server's bytes reach the disk and the status method.
    static constexpr auto kIdleFlush = std::chrono::milliseconds(100);

    CurlThread();
    ~CurlThread();
    CurlThread(const CurlThread&) = delete;
    CurlThread& operator=(const CurlThread&) = delete;

    /// Starts the thread; the error is the system's text.
    std::expected<void, std::string> start();
    /// Ends what still runs as aborted, and joins.
    void stop();

    // Commands hold their transfer, so a stale one never meets another
    // transfer at the same address.
    void add(std::shared_ptr<CurlTransfer> t) { post(Add{std::move(t)}); }
    void remove(std::shared_ptr<CurlTransfer> t) { post(Remove{std::move(t)}); }
    void resume(std::shared_ptr<CurlTransfer> t) { post(Resume{std::move(t)}); }
    /// On the thread itself only (from a transfer's callback): resumes a
    /// paused transfer once `when` has come.
    void resume_at(std::shared_ptr<CurlTransfer> t, std::chrono::steady_clock::time_point when) {
        wakeups_.emplace(when, std::move(t));
    }

    /// Downloads it carries; a new one goes to the least busy thread.
    std::atomic<std::size_t> load{0};

  private:
    struct Add {
        std::shared_ptr<CurlTransfer> transfer;
    };
    struct Remove {
        std::shared_ptr<CurlTransfer> transfer;
    };
    struct Resume {
        std::shared_ptr<CurlTransfer> transfer;
    };
    struct Stop {};
    using Command = std::variant<Add, Remove, Resume, Stop>;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct MultiDeleter {
        void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
    };

    static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*);
    static int on_timer(CURLM*, long timeout_ms, void* self);

    void post(Command command);
    bool apply_commands();
    void end(CurlTransfer* t, CURLcode result);
    void collect_ended();
    void resume_due(TimePoint now);
    void wait_and_act();
    void run();

    std::unique_ptr<CURLM, MultiDeleter> multi_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::mutex mutex_;
    std::deque<Command> commands_;
    // The thread's own.
    std::unordered_map<CurlTransfer*, std::shared_ptr<CurlTransfer>> active_;
    std::unordered_map<curl_socket_t, int> sockets_;
    std::optional<TimePoint> timer_due_;
    std::multimap<TimePoint, std::shared_ptr<CurlTransfer>> wakeups_;
    std::thread thread_;
};

}  // namespace quarn
