#include <cstdio>

#include "dotenv.hpp"
#include "lifecycle.hpp"
#include "names.hpp"
#include "quarn_observability/log.hpp"
#include "runtime.hpp"

int main() {
    auto runtime = quarn::Runtime::build();
    if (!runtime) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    // Before any worker runs a task: setenv is not safe beside other threads.
    quarn::dotenv::load();
    auto log_guard = quarn::obs::init_logging(quarn::kServiceName);

    const int status = (*runtime)->block_on([&] { return quarn::run_service(**runtime); });
    // The runtime is left standing on the way out: a transfer thread that a
    // timed-out drain left behind may still post to it. The process ends
    // right after the log guard flushes.
    static const quarn::Runtime* const left_standing = runtime->release();
    static_cast<void>(left_standing);
    return status;
}
