// Threads are sized by the CPUs the service may run on, not the host's.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "runtime/cores.hpp"

namespace quarn {
namespace {

TEST(Cores, ACpuSetConfinesTheCount) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));

    // In a thread of its own, so that the test's own set stays as it was.
    unsigned confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (::sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_cores();
    }).join();
    EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace quarn
