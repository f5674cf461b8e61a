#pragma once
// How a download ended.

#include <cstdint>
#include <string>

namespace quarn {

struct DownloadOutcome {
    enum class Status { Done, Aborted, Failed };
    Status status = Status::Failed;
    std::string error;       // Failed: the text after "GET {url}: "
    std::string sha256_hex;  // Done: lower-case digest of every byte written
    std::uint64_t bytes = 0;
};

}  // namespace quarn
