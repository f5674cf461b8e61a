#pragma once
// One download per image: jobs whose images have the same SHA-256 share one
// spool file, named after the digest. The download belongs to the image, not
// to the job that asked first, so that job's abort does not end it; the last
// job to leave aborts a download still running, or removes the verified file.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "job/download.hpp"
#include "job/fetch.hpp"
#include "job/spool.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "registry/registry.hpp"
#include "registry/spec.hpp"
#include "runtime/blocking.hpp"

namespace quarn {

class ImageShare;

class SharedImages : public std::enable_shared_from_this<SharedImages> {
  public:
    struct Settings {
        std::shared_ptr<JobRegistry> registry;  // the holders' progress goes there
        Spool spool;
        /// Downloads run on a strand of their own made from it.
        asio::any_io_executor executor;
        BlockingExecutor blocking;
        DownloadOptions download;
    };

    static std::shared_ptr<SharedImages> create(Settings settings);

    /// dir / "sha256-{hex}.zfs", the digest in lower case.
    std::filesystem::path path_of(std::string_view sha256) const;

    /// A share for job `rpc_id`, holding nothing until it fetches.
    ImageShare share(std::string rpc_id);

    /// The digests of every image in the table; their files are live (the
    /// clean-up adds them to the jobs' ids: a shared file's stem ends with
    /// "-" and its digest).
    std::set<std::string> held() const;

    struct Entry;

  private:
    friend class ImageShare;
    explicit SharedImages(Settings settings) : settings_(std::move(settings)) {}

    struct Joined {
        std::shared_ptr<Entry> entry;
        bool holder = false;  // false: the entry is going; wait until it has
    };
    Joined join(const std::string& hex, const std::string& rpc_id, const ImageSpec& image,
                std::function<void(std::uint64_t)> on_progress);
    void start_download(const std::string& hex, std::shared_ptr<Entry> entry,
                        const ImageSpec& image, const std::string& rpc_id);
    asio::awaitable<void> download(std::string hex, std::shared_ptr<Entry> entry, ImageSpec image);
    void progress(Entry& entry, std::uint64_t bytes);
    /// Removes the files and then the entry: never the other way round, or
    /// a clean-up between the two could find a file no one holds.
    asio::awaitable<void> retire(std::string hex, std::shared_ptr<Entry> entry);
    asio::awaitable<void> leave(std::string hex, std::string rpc_id, std::shared_ptr<Entry> entry);

    Settings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;  // by lower-case digest
};

/// One job's part in a shared image.
class ImageShare {
  public:
    ImageShare(ImageShare&&) noexcept = default;
    ImageShare& operator=(ImageShare&&) = delete;
    /// A share not left (its job ended by a fault) still leaves, without
    /// waiting for the download to stop.
    ~ImageShare();

    /// Joins the download of `image` (starting it when no live job has one)
    /// or its verified file, and waits for the outcome or the job's cancel.
    /// Must run on a strand.
    /// `on_progress` gets the shared download's bytes, as the registry does.
    asio::awaitable<std::expected<void, FetchError>> fetch(
        const ImageSpec& image, const sync::CancelToken& cancel,
        std::function<void(std::uint64_t)> on_progress = {});

    /// Gives the image up. The last job to leave stops a running download,
    /// or removes the file, before this returns. Must run on a strand.
    asio::awaitable<void> leave();

  private:
    friend class SharedImages;
    ImageShare(std::shared_ptr<SharedImages> table, std::string rpc_id)
        : table_(std::move(table)), rpc_id_(std::move(rpc_id)) {}

    std::shared_ptr<SharedImages> table_;
    std::string rpc_id_;
    std::string hex_;
    std::shared_ptr<SharedImages::Entry> entry_;  // set while this job holds the image
};

}  // namespace quarn
