#pragma once
// Blocking calls (file system) run on a pool of threads, never on a worker
// thread; the awaiting task resumes on its own executor. The pool starts no
// thread before it has work and grows only while every thread is busy, up
// to its bound, so an idle service holds none.

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "quarn_observability/span.hpp"

#include "quarn_sync/awaitable.hpp"

namespace quarn {

namespace asio = boost::asio;

class BlockingPool {
  public:
    /// At most `max_threads` threads; one idle for `idle_exit` ends, down to
    /// `min_threads` (counted once started).
    explicit BlockingPool(unsigned max_threads, unsigned min_threads = 0,
                          std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
    /// Abandons queued work, as asio::thread_pool does, and waits for every
    /// thread to leave.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Queues `work`. Fails only when no thread runs and none can be started,
    /// so the work could never run; then `work` is dropped.
    /// Takes `work` (moves from it) only on success.
    template <class F>
    std::error_code post(F& work) {
        if (auto refused = reserve()) return *refused;
        asio::post(io_, [this, work = std::move(work)]() mutable {
            started();
            work();
        });
        return {};
    }

    unsigned threads() const;

  private:
    std::optional<std::error_code> reserve();
    void started();
    void run();

    const unsigned max_;
    const unsigned min_;
    const std::chrono::milliseconds idle_exit_;
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    mutable std::mutex mutex_;
    std::condition_variable left_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
    unsigned queued_ = 0;
};

/// Where a task's blocking calls go: a handle on the runtime's pool.
class BlockingExecutor {
  public:
    explicit BlockingExecutor(BlockingPool& pool) noexcept : pool_(&pool) {}
    BlockingPool& pool() const noexcept { return *pool_; }

  private:
    BlockingPool* pool_;
};

namespace detail {

// One blocking call in flight: it runs on the pool and completes on the
// awaiting task's executor, with the result or with the pool's refusal.
template <class Handler, class F, class Home>
struct BlockingCall {
    using Result = std::invoke_result_t<F&>;
    Handler handler;
    F fn;
    Home home;
    const obs::SpanData* span;

    void operator()() {
        std::optional<Result> result;
        {
            const obs::BorrowedSpanScope scope(span);
            result.emplace(fn());
        }
        complete(nullptr, std::move(result));
    }
    void refuse(std::error_code error) {
        complete(std::make_exception_ptr(std::system_error(error, "start blocking thread")),
                 std::nullopt);
    }
    void complete(std::exception_ptr error, std::optional<Result> result) {
        asio::post(home, asio::append(std::move(handler), std::move(error), std::move(result)));
    }
};

}  // namespace detail

/// Runs `fn` on the pool and returns its result. The caller's span is current
/// while `fn` runs, so its records keep their job or request span. Throws
/// std::system_error when the pool cannot run anything (no thread).
template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F fn) {
    using Result = std::invoke_result_t<F&>;
    constexpr auto token = sync::use_tuple;
    auto [error, result] =
        co_await asio::async_initiate<decltype(token),
                                      void(std::exception_ptr, std::optional<Result>)>(
            [pool](auto handler, F work_fn) {
                auto home = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                detail::BlockingCall<decltype(handler), F, decltype(home)> call{
                    std::move(handler), std::move(work_fn), std::move(home), obs::current_span()};
                // `post` takes the call only when it can run it.
                if (const std::error_code refused = pool.pool().post(call)) call.refuse(refused);
            },
            token, std::move(fn));
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

}  // namespace quarn
