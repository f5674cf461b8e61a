#pragma once
// The states a job and its pools pass through, why a job ends, and the
// legal moves between job states: plain values that every room may hold.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quarn {

enum class JobState : std::uint8_t {
    Fetching = 0,
    Verifying = 1,
    Ready = 2,
    Distributing = 3,
    Completed = 4,
    Failed = 5,
    Aborted = 6,  // keep last: kJobStates counts from it
};
/// Tables indexed by JobState are sized from this.
inline constexpr std::size_t kJobStates = static_cast<std::size_t>(JobState::Aborted) + 1;

/// "fetching", "verifying", "ready", "distributing", "completed", "failed", "aborted".
std::string_view job_state_name(JobState state) noexcept;

/// True when moving from `from` to `to` is allowed.
bool is_legal_transition(JobState from, JobState to) noexcept;

enum class PoolState : std::uint8_t { Streaming = 0, Done = 1, Failed = 2 };

/// "streaming", "done", "failed".
std::string_view pool_state_name(PoolState state) noexcept;

/// Why a job was cancelled; the first reason recorded wins.
enum class CancelReason : std::uint8_t { Abort, Shutdown };

/// Why a job ended other than completed; the `reason` of a terminal event.
enum class FailureKind : std::uint8_t {
    DiskGuard,
    DownloadFail,
    Sha256Mismatch,
    Abort,
    Shutdown,  // keep last: kFailureKinds counts from it
};
/// Tables indexed by FailureKind are sized from this.
inline constexpr std::size_t kFailureKinds = static_cast<std::size_t>(FailureKind::Shutdown) + 1;

/// "disk_guard", "download_fail", "sha256_mismatch", "abort", "shutdown".
std::string_view failure_kind_name(FailureKind kind) noexcept;

/// The kind's name as written in log lines: "DiskGuard", "DownloadFail", ...
std::string_view failure_kind_debug_name(FailureKind kind) noexcept;

/// Pool name to state, iterated in ascending byte order of the name.
using Pools = std::map<std::string, PoolState>;
/// Bytes streamed so far to each pool that has sent any (with progress on).
using PoolBytes = std::map<std::string, std::uint64_t, std::less<>>;

}  // namespace quarn
