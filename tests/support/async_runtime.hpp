#pragma once
// A multi-threaded io_context and a blocking pool for the length of a test,
// with a helper that runs one task on a strand and waits for its result.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "runtime/blocking.hpp"

namespace quarn::test {

class AsyncRuntime {
  public:
    AsyncRuntime() : work_(boost::asio::make_work_guard(io_)) {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~AsyncRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }
    BlockingExecutor blocking() { return BlockingExecutor(blocking_); }

    /// Starts `task` on a fresh strand.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(strand(), std::move(task), boost::asio::use_future);
    }

    /// Runs `task` on a fresh strand and waits (bounded) for its result.
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto f = start(std::move(task));
        if (f.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();  // the task still references the test's frame
        }
        return f.get();
    }

  private:
    boost::asio::io_context io_{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    BlockingPool blocking_{4};
    std::array<std::thread, 2> threads_;
};

}  // namespace quarn::test
