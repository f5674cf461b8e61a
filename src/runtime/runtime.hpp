#pragma once
// The asynchronous runtime: one multi-threaded io_context with a worker
// thread per CPU, and a pool of threads for blocking calls that grows with
// the work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "runtime/blocking.hpp"

namespace quarn {

namespace asio = boost::asio;

class Runtime {
  public:
    /// workers 0: one per available CPU.
    static std::expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers = 0);

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    BlockingExecutor blocking() { return BlockingExecutor(blocking_); }
    unsigned workers() const noexcept { return workers_; }

    /// Runs `main_task` on the worker threads until it returns and gives its
    /// result. A fatal error in the main task is reported and gives 101.
    int block_on(std::function<asio::awaitable<int>()> main_task);

  private:
    Runtime(unsigned workers, unsigned blocking_threads);
    unsigned workers_;
    asio::io_context io_;
    BlockingPool blocking_;
};

}  // namespace quarn
