#include <csignal>
#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "main/dotenv.hpp"
#include "main/lifecycle.hpp"
#include "main/names.hpp"
#include "quarn_observability/log.hpp"
#include "runtime/runtime.hpp"

int main() {
    // A console or log collector that went away must cost lines, not the
    // process: writes to it fail with EPIPE instead. Set before any thread
    // exists, so that every thread has it.
    std::signal(SIGPIPE, SIG_IGN);
    quarn::hold_stop_signals();
#if defined(__GLIBC__)
    // glibc gives each thread that allocates an arena of its own (up to
    // eight per CPU), and each keeps its freed pages: with the threads that
    // come and go under bursts of jobs, resident memory creeps up. The large
    // buffers are mapped on their own; two arenas serve the rest.
    mallopt(M_ARENA_MAX, 2);
#endif

    auto runtime = quarn::Runtime::build();
    if (!runtime) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    // Before any worker runs a task: setenv is not safe beside other threads.
    quarn::dotenv::load();
    auto log_guard = quarn::obs::init_logging(quarn::kServiceName);

    const int status = (*runtime)->block_on([&] { return quarn::run_service(**runtime); });

    log_guard = quarn::obs::LogGuard{};  // writes out every queued line
    // Threads that a timed-out drain left behind (a download, a blocking
    // call, a name resolution) may still run and use the runtime, libcurl or
    // OpenSSL. Static destructors and exit handlers (OpenSSL's clean-up among
    // them) would free that state under them, so the process leaves without
    // running either, and without tearing the runtime down.
    std::_Exit(status);
}
