#include "runtime/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quarn {

unsigned usable_cores() noexcept {
    // FreeBSD 13.1 and later have the same call, over its cpuset(2).
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quarn
