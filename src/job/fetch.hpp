#pragma once
// Phase 1 of a job: download the image into its draft, hashing it on the
// way, check the digest, and give the draft its final name.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "job/download.hpp"
#include "job/spool.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "registry/registry.hpp"
#include "registry/spec.hpp"
#include "runtime/blocking.hpp"

namespace quarn {

/// The download or its checks failed; `message` goes into the terminal event.
struct FetchFailed {
    FailureKind kind;  // DiskGuard, DownloadFail or Sha256Mismatch
    std::string message;
    friend bool operator==(const FetchFailed&, const FetchFailed&) = default;
};

/// The job was cancelled while the fetch waited for the server.
struct FetchAborted {
    friend bool operator==(const FetchAborted&, const FetchAborted&) = default;
};

using FetchError = std::variant<FetchFailed, FetchAborted>;

/// Everything one fetch works with; borrowed for the duration of the call.
struct FetchJob {
    JobRegistry& registry;
    const Spool& spool;
    std::string_view rpc_id;
    const ImageSpec& image;
    const std::filesystem::path& final_path;
    const sync::CancelToken& cancel;
    BlockingExecutor blocking;
    DownloadOptions download{};
};

/// Must run on a strand: it races the cancel token against the transfer.
asio::awaitable<std::expected<void, FetchError>> fetch_image(FetchJob job);

}  // namespace quarn
