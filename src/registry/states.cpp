/*
 * Maps job, pool and failure enum values to fixed text and decides which job state moves are
 * allowed. The functions share no state and read only their arguments, so threads may call them
 * without a lock. Each switch has a fallback return after it, so a value that matches no
 * enumerator still gives a defined answer.
 */
#include "registry/states.hpp"

namespace quarn {

std::string_view job_state_name(JobState state) noexcept {
    switch (state) {
        case JobState::Fetching:
            return "fetching";
        case JobState::Verifying:
            return "verifying";
        case JobState::Ready:
            return "ready";
        case JobState::Distributing:
            return "distributing";
        case JobState::Completed:
            return "completed";
        case JobState::Failed:
            return "failed";
        case JobState::Aborted:
            return "aborted";
    }
    // Reached only by a value outside the enumerators, such as static_cast<JobState>(7); the view
    // refers to a literal, so it never dangles.
    return "unknown";
}

std::string_view pool_state_name(PoolState state) noexcept {
    switch (state) {
        case PoolState::Streaming:
            return "streaming";
        case PoolState::Done:
            return "done";
        case PoolState::Failed:
            return "failed";
    }
    return "unknown";
}

std::string_view failure_kind_name(FailureKind kind) noexcept {
    switch (kind) {
        case FailureKind::DiskGuard:
            return "disk_guard";
        case FailureKind::DownloadFail:
            return "download_fail";
        case FailureKind::Sha256Mismatch:
            return "sha256_mismatch";
        case FailureKind::Abort:
            return "abort";
        case FailureKind::Shutdown:
            return "shutdown";
    }
    return "unknown";
}

std::string_view failure_kind_debug_name(FailureKind kind) noexcept {
    switch (kind) {
        case FailureKind::DiskGuard:
            return "DiskGuard";
        case FailureKind::DownloadFail:
            return "DownloadFail";
        case FailureKind::Sha256Mismatch:
            return "Sha256Mismatch";
        case FailureKind::Abort:
            return "Abort";
        case FailureKind::Shutdown:
            return "Shutdown";
    }
    return "Unknown";
}

// Staying put is not a move: Fetching to Fetching gives false.
bool is_legal_transition(JobState from, JobState to) noexcept {
    using enum JobState;
    switch (from) {
        case Fetching:
            return to == Verifying || to == Failed || to == Aborted;
        case Verifying:
            return to == Ready || to == Failed || to == Aborted;
        case Ready:
            // Failed can no longer be reached from here on, and a job may go straight to Completed
            // without Distributing.
            return to == Distributing || to == Completed || to == Aborted;
        case Distributing:
            return to == Completed || to == Aborted;
        // No move leads out of these, not even from Failed to Aborted.
        case Completed:
        case Failed:
        case Aborted:
            return false;
    }
    return false;
}

}  // namespace quarn
