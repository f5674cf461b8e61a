#pragma once
// How many CPUs this process may run on: what its threads are sized by. An
// operator who confines the service (cpuset(1), taskset, a container's CPU
// set) gets threads for those CPUs, not for every one the host has.

namespace quarn {

/// The CPUs in the calling thread's affinity set; the host's count where
/// the platform cannot say; never 0.
unsigned usable_cores() noexcept;

}  // namespace quarn
