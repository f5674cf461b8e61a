#pragma once
// How a download ended, and where a retry may carry on from.

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/sha256.hpp"

namespace quarn {

/// What a broken download leaves for the next request: the draft's first
/// `offset` bytes, the digest over them, and what the server said names
/// this version of the image (sent as If-Range; empty: none was given).
struct ResumePoint {
    std::uint64_t offset = 0;
    Sha256 digest;
    std::string validator;
};

struct DownloadOutcome {
    enum class Status { Done, Aborted, Failed };
    Status status = Status::Failed;
    std::string error;       // Failed: the text after "GET {url}: "
    std::string sha256_hex;  // Done: lower-case digest of every byte written
    std::uint64_t bytes = 0;
    /// Failed: the connection broke, stalled, or the server answered 5xx
    /// (other than 501 and 505); another request may succeed.
    bool transient = false;
    /// Failed and transient: what the draft holds, for a request of the rest.
    std::optional<ResumePoint> resume;
};

}  // namespace quarn
