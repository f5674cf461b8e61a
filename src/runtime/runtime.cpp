#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "quarn_observability/panic.hpp"
#include "runtime/cores.hpp"

namespace quarn {

namespace {

// Blocking-call threads at most. They start only when work waits for one;
// the calls are short (a directory, a rename, a read the page cache cannot
// serve), so a burst of jobs needs few, and the bound keeps the number of
// threads independent of the number of jobs.
constexpr unsigned kBlockingThreads = 16;

// A handler's exception must not take the worker thread, and with it the
// whole runtime, down: report it and keep serving other tasks.
void run_worker(asio::io_context& io) {
    while (true) {
        try {
            io.run();
            return;
        } catch (...) {
            obs::report_fatal(std::current_exception());
        }
    }
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers), io_(static_cast<int>(workers)), blocking_(blocking_threads) {}

Runtime::~Runtime() {
    io_.stop();
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
    if (workers == 0) workers = usable_cores();
    try {
        return std::unique_ptr<Runtime>(new Runtime(workers, kBlockingThreads));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

int Runtime::block_on(std::function<asio::awaitable<int>()> main_task) {
    auto work = asio::make_work_guard(io_);
    auto result = asio::co_spawn(asio::make_strand(io_), std::move(main_task), asio::use_future);
    std::vector<std::thread> threads;
    threads.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) {
        try {
            threads.emplace_back([this] { run_worker(io_); });
        } catch (const std::system_error&) {
            break;  // fewer workers still serve; none is checked below
        }
    }
    int status = 101;
    if (threads.empty()) {
        std::fprintf(stderr, "Failed building the Runtime: no worker thread could be started\n");
        status = 1;
    } else {
        try {
            status = result.get();
        } catch (...) {
            obs::report_fatal(std::current_exception());
        }
    }
    // Tasks still running now are abandoned; their frames go with io_context.
    work.reset();
    io_.stop();
    for (auto& t : threads) t.join();
    return status;
}

}  // namespace quarn
