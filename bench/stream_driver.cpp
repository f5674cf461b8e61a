// Runs N stream_to_pool tasks at once, as the jobs of the service do, for
// the stream benchmark. Exits non-zero if any stream fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "transfer/send.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE PORT STREAMS\n", argv[0]);
        return 2;
    }
    namespace asio = boost::asio;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int streams = std::atoi(argv[3]);
    asio::io_context io(2);
    quarn::BlockingPool blocking(4);
    quarn::sync::CancelToken cancel;
    std::vector<std::future<quarn::StreamResult>> results;
    for (int i = 0; i < streams; ++i) {
        quarn::TargetSpec target{"pool" + std::to_string(i), "127.0.0.1", port, 3600};
        // QP_STREAM_RATE (bytes per second): each target's rate_limit, to
        // profile a paced stream.
        if (const char* rate = std::getenv("QP_STREAM_RATE")) {
            target.rate_limit = std::strtoull(rate, nullptr, 10);
        }
        results.push_back(asio::co_spawn(
            asio::make_strand(io),
            quarn::stream_to_pool(target, argv[1], cancel, quarn::BlockingExecutor(blocking)),
            asio::use_future));
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    int failed = 0;
    for (auto& r : results) {
        const auto result = r.get();
        if (!result.outcome) {
            std::fprintf(stderr, "%s: %s\n", result.pool.c_str(), result.outcome.error().c_str());
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
