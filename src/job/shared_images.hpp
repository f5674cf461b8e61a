#pragma once
// The downloads of the jobs' images, each with the jobs that hold it. With
// images shared by digest (SPOOL_SHARE), jobs whose images have the same
// SHA-256 and size join one download and one spool file named after both;
// otherwise each job's image is one of its own, named after the job, with
// that job as its only holder. Either way the download belongs to the
// image, not to a job: the last holder to leave stops a download still
// running, or removes the verified file. A shared download keeps the pace
// of the fastest job holding it (none while any holder has none).
//
// With a cache (`cache_bytes`, shared images only), the verified file of an
// image whose last job left stays in the spool while the images kept take
// no more than that many bytes, the least recently used going first; a job
// for a kept image has it at once, once its size and modification time
// show it unchanged, and a guard short of room evicts kept images first.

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
#include <vector>

#include "job/fetch.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "runtime/blocking.hpp"
#include "transfer/download.hpp"
#include "transfer/spec.hpp"
#include "transfer/spool.hpp"

namespace quarn {

class ImageShare;

/// A verified image kept in the spool with no job holding it.
struct CachedImage {
    std::string key;  // "{digest}-{size}"
    std::filesystem::path path;
    FileStamp stamp;  // as it was verified
};

class SharedImages : public std::enable_shared_from_this<SharedImages> {
  public:
    struct Settings {
        Spool spool;
        /// Downloads run on a strand of their own made from it.
        asio::any_io_executor executor;
        BlockingExecutor blocking;
        DownloadOptions download;
        /// False: every job downloads an image of its own.
        bool by_digest = true;
        /// Shared images only: the bytes verified images may go on taking
        /// once no job holds them; 0 keeps none.
        std::uint64_t cache_bytes = 0;
        /// Kept by an earlier run (`find_cached`), most recently used first.
        std::vector<CachedImage> cached{};
    };

    static std::shared_ptr<SharedImages> create(Settings settings);

    /// The images an earlier run kept in `dir`: files named as a shared
    /// image is and as long as their name says, the most recently modified
    /// first, as many as `budget` bytes hold. A blocking call.
    static std::vector<CachedImage> find_cached(const std::filesystem::path& dir,
                                                std::uint64_t budget);

    /// dir / "sha256-{hex}-{size}.zfs", the digest in lower case.
    std::filesystem::path path_of(std::string_view sha256, std::uint64_t size) const;

    /// Job `rpc_id`'s part in `image`, holding nothing until it fetches.
    ImageShare share(std::string rpc_id, ImageSpec image);

    /// The keys of every image in the table, "{digest}-{size}" or its only
    /// job's id, and of every cached image; their files are live (the
    /// clean-up adds them to the jobs' ids: a file's stem ends with "-" and
    /// its key).
    std::set<std::string> held() const;

    struct Entry;

  private:
    friend class ImageShare;
    explicit SharedImages(Settings settings) : settings_(std::move(settings)) {}

    struct Joined {
        std::shared_ptr<Entry> entry;
        bool holder = false;  // false: the entry is going; wait until it has
    };
    Joined join(const ImageShare& share, const FetchHooks& hooks);
    void start_download(std::shared_ptr<Entry> entry, const ImageSpec& image,
                        const std::string& rpc_id);
    asio::awaitable<void> download(std::shared_ptr<Entry> entry, ImageSpec image);
    asio::awaitable<std::expected<void, FetchError>> fetch_into_spool(Entry& entry,
                                                                      const ImageSpec& image);
    /// Whether the entry's verified file may be kept once no job holds it.
    bool cacheable(const Entry& entry) const;
    void progress(Entry& entry, std::uint64_t bytes);
    void verifying(Entry& entry);
    /// The fastest pace of the holders, none if any has none; under the
    /// entry's holders lock.
    static void repace(Entry& entry);
    /// Removes the files and then the entry: never the other way round, or
    /// a clean-up between the two could find a file no one holds.
    asio::awaitable<void> retire(std::shared_ptr<Entry> entry);
    asio::awaitable<void> leave(std::string rpc_id, std::shared_ptr<Entry> entry);
    /// The stamp of the spool file at `path`; none when there is no file or
    /// no thread to look.
    asio::awaitable<std::optional<FileStamp>> stamp_of(std::filesystem::path path);
    /// Whether a kept image's file is as it was verified; removes it if not.
    asio::awaitable<bool> still_whole(const Entry& entry);
    /// Keeps the entry's file in the cache; what no longer fits, the least
    /// recently used first, comes back as entries closing (`retire` them).
    /// Under `mutex_`.
    std::vector<std::shared_ptr<Entry>> keep(const Entry& entry);
    /// The least recently used cached image out of the cache, as an entry
    /// closing until its file is gone; null when none is kept. Under `mutex_`.
    std::shared_ptr<Entry> evict_least_recent();
    /// For the guard: removes the least recently used cached image's file;
    /// false when none is kept. A blocking call.
    bool evict_for_room();
    asio::awaitable<void> remove_evicted(std::vector<std::shared_ptr<Entry>> evicted);

    struct Kept {
        CachedImage image;
        std::uint64_t used = 0;  // the cache's clock when it was last let go
    };

    Settings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;  // by key
    std::map<std::string, Kept> cache_;                      // by key
    std::uint64_t cache_held_ = 0;                           // bytes
    std::uint64_t cache_clock_ = 0;
};

/// One job's part in an image.
class ImageShare {
  public:
    ImageShare(ImageShare&&) noexcept = default;
    ImageShare& operator=(ImageShare&&) = delete;
    /// A share not left (its job ended by a fault) still leaves, without
    /// waiting for the download to stop.
    ~ImageShare();

    /// Where the verified image will be.
    const std::filesystem::path& path() const noexcept { return path_; }

    /// Joins the image's download (starting it when no live job has one)
    /// or its verified file, and waits for the outcome or the job's cancel.
    /// The hooks hear of the download from the moment this job joins it.
    /// Must run on a strand.
    asio::awaitable<std::expected<void, FetchError>> fetch(const sync::CancelToken& cancel,
                                                           FetchHooks hooks);

    /// Gives the image up. The last job to leave stops a running download,
    /// or removes the file, before this returns. Must run on a strand.
    asio::awaitable<void> leave();

  private:
    friend class SharedImages;
    ImageShare(std::shared_ptr<SharedImages> table, std::string rpc_id, ImageSpec image,
               std::string key, std::filesystem::path path)
        : table_(std::move(table)),
          rpc_id_(std::move(rpc_id)),
          image_(std::move(image)),
          key_(std::move(key)),
          path_(std::move(path)) {}

    std::shared_ptr<SharedImages> table_;
    std::string rpc_id_;
    ImageSpec image_;
    std::string key_;
    std::filesystem::path path_;
    std::shared_ptr<SharedImages::Entry> entry_;  // set while this job holds the image
};

}  // namespace quarn
