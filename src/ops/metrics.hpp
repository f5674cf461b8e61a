#pragma once
// The metrics page: the service's series as they stand, and what a scrape
// looks up on its own (jobs by state, spool space, the process's figures).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "counters/metrics.hpp"
#include "registry/states.hpp"

namespace quarn {

/// What a scrape looks up on its own.
struct ScrapeFacts {
    std::array<std::uint64_t, kJobStates> jobs_by_state{};  // indexed by JobState
    std::optional<std::uint64_t> spool_free_bytes;
    std::optional<std::uint64_t> resident_bytes;  // where the system tells it
    std::optional<std::uint64_t> max_resident_bytes;
    std::optional<std::uint64_t> open_descriptors;
    double cpu_seconds = 0;
};

/// The process's own figures, without /proc: getrusage, and sysctl on FreeBSD.
void read_process_facts(ScrapeFacts& facts);

/// The whole page.
std::string render_metrics(const ServiceMetrics& m, const ScrapeFacts& facts);

}  // namespace quarn
