#pragma once
// Phase 1 of a job: download the image into its draft, hashing it on the
// way, check the digest, and give the draft its final name.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "quarn_sync/cancel_token.hpp"
#include "registry/states.hpp"
#include "runtime/blocking.hpp"
#include "transfer/download.hpp"
#include "transfer/spec.hpp"
#include "transfer/spool.hpp"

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

/// What a download tells the jobs that wait for it.
struct FetchHooks {
    /// Bytes written so far; called on a disk thread.
    std::function<void(std::uint64_t)> progress{};
    /// The body is complete and its digest is about to be compared.
    std::function<void()> verifying{};
};

/// One image's download into its spool file: the free-space guard, the
/// transfer with its retries, the digest check and the rename.
struct ImageDownload {
    const Spool& spool;
    const ImageSpec& image;
    const std::filesystem::path& final_path;
    const sync::CancelToken& cancel;
    BlockingExecutor blocking;
    DownloadOptions download;
    FetchHooks hooks;
    /// The image's own pace when it may change while it runs (a shared
    /// download's); none: the image's `rate_limit`.
    std::shared_ptr<sync::Pacer> pace = nullptr;
    /// Frees room in the spool for the guard (a cached image evicted) and
    /// says whether it did; runs on the blocking pool.
    std::function<bool()> make_room{};
};

/// Must run on a strand: it races the cancel token against the transfer.
asio::awaitable<std::expected<void, FetchError>> download_image(ImageDownload job);

/// Removes what a fetch leaves, the final file and its draft, on the
/// blocking pool. Never fails: with no thread for blocking calls the two
/// unlinks run here, which beats a job that never ends.
asio::awaitable<void> remove_image_files(BlockingExecutor blocking,
                                         std::filesystem::path final_path);

/// The announced digest as it is compared: ASCII letters in lower case.
std::string digest_key(std::string_view sha256);

}  // namespace quarn
