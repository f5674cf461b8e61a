#pragma once
// The disk side of a download. The transfer hands over filled blocks and,
// last, its end. Two lanes on the disk pool take each block in the order
// handed over, one task at a time each: one hashes it, the other writes it
// to the draft, so the digest (the costliest step) runs beside both the
// receiving and the writing. A download held to a low pace has time to
// spare where it receives: it hashes each block as it hands it over, while
// the block is still in that core's cache, and only the write lane runs. A
// block goes back once its lanes are done with it, and the end turns into
// the outcome once they have passed every block before it. The first error
// wins (an error of ours is ahead of the transfer's text, which comes only
// with the end), and after an abort or an error nothing more is hashed or
// written.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "quarn_observability/metrics.hpp"
#include "runtime/blocking.hpp"
#include "transfer/blocks.hpp"
#include "transfer/download_outcome.hpp"
#include "transfer/sha256.hpp"
#include "transfer/spool.hpp"

namespace quarn {

class DraftWriter : public std::enable_shared_from_this<DraftWriter> {
  public:
    struct Hooks {
        /// Bytes written so far, after each block.
        std::function<void(std::uint64_t)> progress;
        /// Counts every byte written; none: nothing.
        obs::Counter* counted = nullptr;
        /// A handed-over block is done with (written or not), on the disk
        /// thread: the transfer may take another.
        std::function<void()> block_done;
        /// The outcome; runs once, and the hooks are released after it.
        std::function<void(DownloadOutcome)> done;
    };

    /// How the blocks are hashed.
    enum class Hashing { OnALane, AsHandedOver };

    /// `from`: what an earlier request left in the draft; it is kept only if
    /// this request's answer continues it (see `start_body`).
    DraftWriter(std::filesystem::path draft, BlockingPool& disk, Hooks hooks,
                std::optional<ResumePoint> from = std::nullopt, Hashing hashing = Hashing::OnALane);
    ~DraftWriter();
    DraftWriter(const DraftWriter&) = delete;
    DraftWriter& operator=(const DraftWriter&) = delete;

    /// The answer's body comes next, before any `write`: `continues` when it
    /// is the rest of the draft, otherwise the whole image (the draft and
    /// the digest start again). `validator` names the image's version.
    void start_body(bool continues, std::string validator);
    /// The first `size` bytes of `block` come next in the body; one
    /// transfer hands over from one thread at a time (which hashes them,
    /// when it is the one to).
    void write(BlockCache::Block block, std::size_t size);
    /// The transfer ended; `transfer_error` is empty for a whole body, and
    /// `transient` when another request may get the rest.
    void finish(std::string transfer_error, bool transient = false);
    /// An error of ours (any thread): the first one is the outcome's text.
    void fail(std::string error);
    /// Nothing more is written; the outcome is Aborted.
    void abort() noexcept { aborted_.store(true); }
    /// Ends it at once with `error` (Aborted after an abort); for a download
    /// that has nothing running, and nothing handed over, any more.
    void finish_now(std::string error);

    bool aborted() const noexcept { return aborted_.load(); }
    /// An error of ours was recorded: the transfer should stop taking data.
    bool failed() const noexcept { return failed_.load(); }

  private:
    enum LaneId : std::size_t { kHashLane, kWriteLane, kLanes };
    struct Filled {
        BlockCache::Block block;
        std::size_t size = 0;
        std::atomic<std::size_t> lanes_left{0};
    };
    struct End {
        std::string transfer_error;
        bool transient = false;
    };
    using Item = std::variant<std::shared_ptr<Filled>, std::shared_ptr<const End>>;
    struct Lane {
        std::deque<Item> queue;
        bool draining = false;
    };

    void hand_over(Item item);
    /// No thread at all for the lanes: nothing can be written, so the
    /// download fails, and what waits is given back.
    void refused(std::error_code error);
    void drain(LaneId lane);
    void hash_block(const Filled& filled);
    void write_block(const Filled& filled);
    /// The last lane done with a block gives it back.
    void done_with(Filled& filled);
    /// The last lane at the end turns it into the outcome.
    void reached_end(const End& end);
    DownloadOutcome outcome_of(const End& end);
    DownloadOutcome close_draft();
    void complete(DownloadOutcome outcome);

    const std::filesystem::path draft_;
    BlockingPool& disk_;
    Hooks hooks_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> completed_{false};

    // The lanes a block goes through: from the hash lane, or from the write
    // lane when the blocks are hashed as handed over.
    const std::size_t first_lane_;

    std::mutex mutex_;  // guards the lanes, `lanes_at_end_` and `error_`
    std::array<Lane, kLanes> lanes_;
    std::size_t lanes_at_end_ = 0;
    std::string error_;

    // The handing-over thread's until its first hand-over, then the hash
    // lane's (the lanes' lock orders them), and the last lane's at the end;
    // hashed as handed over, the handing-over thread's until the end.
    Sha256 digest_;
    std::string validator_;
    std::uint64_t kept_ = 0;  // bytes of an earlier request the draft keeps
    // The write lane's, and the last lane's at the end.
    SpoolFd fd_;
    std::uint64_t written_ = 0;
};

}  // namespace quarn
