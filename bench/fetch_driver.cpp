// Runs one image download, as a job does, for the download benchmark.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "job/fetch.hpp"

// Starts one download coroutine on a strand, lets two threads run the io_context until no work is
// left, then turns the result into an exit code: 0 with the final path on stdout, 1 when the
// download failed, 2 for a wrong argument count.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL SHA256 SIZE SPOOL_DIR\n", argv[0]);
        return 2;
    }
    namespace asio = boost::asio;
    asio::io_context io(2);
    quarn::BlockingPool blocking(2);
    const std::string id = "00000000-0000-0000-0000-000000000001";
    quarn::ImageSpec image{argv[1], argv[2], std::strtoull(argv[3], nullptr, 10)};
    // QP_FETCH_RATE (bytes per second): the request's rate_limit, to profile
    // a paced download.
    if (const char* rate = std::getenv("QP_FETCH_RATE")) {
        image.rate_limit = std::strtoull(rate, nullptr, 10);
    }
    const quarn::sync::CancelToken cancel;
    const quarn::Spool spool{argv[4], 0};
    const auto final_path = quarn::spool_path(spool.dir, id, image.url);
    auto done = asio::co_spawn(
        asio::make_strand(io),
        quarn::download_image(
            {spool, image, final_path, cancel, quarn::BlockingExecutor(blocking), {}, {}}),
        asio::use_future);
    // The calling thread joins in with its own run() below, which makes the two threads the
    // io_context is hinted for.
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    // Both run() calls have returned by now; get() rethrows an exception that escaped the
    // coroutine.
    const auto result = done.get();
    if (!result) {
        std::fprintf(stderr, "fetch failed\n");
        return 1;
    }
    std::printf("%s\n", final_path.c_str());
    return 0;
}
