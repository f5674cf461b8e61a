#pragma once
// Blocking calls (file system) run on the runtime's blocking pool, never on
// a worker thread; the awaiting task resumes on its own executor.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "quarn_observability/span.hpp"

namespace quarn {

namespace asio = boost::asio;

using BlockingExecutor = asio::thread_pool::executor_type;

/// Runs `fn` on `pool` and returns its result. The caller's span is current
/// while `fn` runs, so its records keep their job or request span.
template <class F>
requires(!std::is_void_v<std::invoke_result_t<F&>>)
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F fn) {
    using Result = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [pool](auto handler, F work_fn) {
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool, [handler = std::move(handler), work_fn = std::move(work_fn),
                              home = std::move(home), span = obs::current_span()]() mutable {
                Result result = [&] {
                    const obs::BorrowedSpanScope scope(span);
                    return work_fn();
                }();
                asio::post(home, asio::append(std::move(handler), std::move(result)));
            });
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace quarn
