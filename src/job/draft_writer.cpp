/*
 * Turns the blocks of one transfer into a draft on disk and a single outcome. The handing-over
 * thread hashes and queues; a drain task, started when none is running, writes the blocks and
 * settles the outcome at the end item. After an abort or an error, later blocks still pass through
 * the queue unwritten, so that each is reported through `block_done`. `start_body` has to come
 * before the first `write`, because the first block written opens the draft with the `kept_` it
 * settled.
 */
#include "job/draft_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "ops/metrics.hpp"

namespace quarn {

DraftWriter::DraftWriter(std::filesystem::path draft, BlockingPool& disk, Hooks hooks,
                         std::optional<ResumePoint> from)
    : draft_(std::move(draft)), disk_(disk), hooks_(std::move(hooks)) {
    if (from) {
        digest_ = std::move(from->digest);
        validator_ = std::move(from->validator);
        // Counting goes on from the kept bytes: with an offset of 4096, a first block of 1000
        // reports 5096. If the transfer fails before `start_body`, these values and the old
        // validator go into the next resume point unchanged.
        kept_ = written_ = from->offset;
    }
    if (!digest_.ok()) fail("failed to initialise the HTTP client");
}

DraftWriter::~DraftWriter() = default;

void DraftWriter::start_body(bool continues, std::string validator) {
    validator_ = std::move(validator);
    // With nothing kept, the digest has taken in no bytes yet and serves a whole image as it is.
    if (continues || kept_ == 0) return;
    digest_ = Sha256();
    kept_ = written_ = 0;
    if (!digest_.ok()) fail("failed to initialise the HTTP client");
    if (hooks_.progress) hooks_.progress(0);
}

void DraftWriter::write(BlockCache::Block block, std::size_t size) {
    // Hashed here, while the block is still in this core's cache, so the
    // disk task only writes: hashing and writing overlap, as receiving and
    // writing do. The queue's lock orders it before the digest's end.
    if (!aborted_.load() && !failed_.load()) {
        digest_.update(block.data(), size);
    }
    hand_over(Filled{std::move(block), size});
}

void DraftWriter::finish(std::string transfer_error, bool transient) {
    hand_over(End{std::move(transfer_error), transient});
}

void DraftWriter::fail(std::string error) {
    {
        const std::lock_guard lock(mutex_);
        if (error_.empty()) error_ = std::move(error);
    }
    failed_.store(true);
}

void DraftWriter::hand_over(Item item) {
    bool start = false;
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        // Changed under the same lock `drain` holds when it finds the queue empty, so an item
        // either reaches the running task or starts a new one.
        start = !std::exchange(draining_, true);
    }
    if (!start) return;
    // The task shares ownership, so the writer lives until its queue is drained; this needs a
    // writer held by a `shared_ptr`.
    auto task = [self = shared_from_this()] {
        self->drain();
    };
    if (const std::error_code refused = disk_.post(task)) {
        // No disk thread at all: nothing can be written, so the download fails.
        failed_.store(true);
        std::deque<Item> dropped;
        {
            const std::lock_guard lock(mutex_);
            dropped.swap(queue_);
            draining_ = false;
        }
        // Dropped blocks are still reported, with the lock released first. A dropped `End` needs
        // no step of its own, as `finish_now` completes the download.
        for (auto& left : dropped) {
            if (std::holds_alternative<Filled>(left) && hooks_.block_done) hooks_.block_done();
        }
        finish_now(fmt::format("start download thread: {}", refused.message()));
    }
}

void DraftWriter::drain() {
    while (true) {
        Item item;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (auto* filled = std::get_if<Filled>(&item)) {
            write_block(*filled);
            // The block is given up before the hook runs, as the hook lets the transfer take
            // another.
            filled->block = BlockCache::Block();
            if (hooks_.block_done) hooks_.block_done();
        } else {
            complete(outcome_of(std::get<End>(item)));
        }
    }
}

void DraftWriter::write_block(const Filled& filled) {
    // Skipped blocks may leave `written_` behind the digest, but `outcome_of` then hands out
    // neither digest nor resume point.
    if (aborted_.load() || failed_.load()) return;
    if (!fd_) {
        auto opened = open_draft(draft_, kept_);
        if (!opened) {
            fail(fmt::format("create spool file: {}", opened.error()));
            return;
        }
        fd_ = std::move(*opened);
    }
    std::string_view rest(filled.block.data(), filled.size);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as an error too, since trying again might never end. A short write
        // goes round again: 40000 of 65536 bytes taken leaves 25536.
        if (n <= 0) {
            fail(fmt::format("write spool file: {}", n < 0 ? std::generic_category().message(errno)
                                                           : "failed to write whole buffer"));
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written_ += filled.size;
    metrics().bytes_downloaded.add(filled.size);
    if (hooks_.progress) hooks_.progress(written_);
}

// The last item: every block before it was written (or skipped).
DownloadOutcome DraftWriter::outcome_of(const End& end) {
    DownloadOutcome outcome;
    std::string ours;
    {
        const std::lock_guard lock(mutex_);
        ours = error_;
    }
    // The order ranks the causes: an abort hides every error, and our own error hides the
    // transfer's. Both error branches keep the default status, Failed.
    if (aborted_.load()) {
        outcome.status = DownloadOutcome::Status::Aborted;
    } else if (!ours.empty()) {
        outcome.error = std::move(ours);
    } else if (!end.transfer_error.empty()) {
        outcome.error = end.transfer_error;
        outcome.transient = end.transient;
        // No block was skipped on this path, so the digest covers exactly `written_` bytes. It can
        // be moved out because the end is the last item.
        if (end.transient) outcome.resume = ResumePoint{written_, std::move(digest_), validator_};
    } else {
        outcome = close_draft();
    }
    // Set last, because `close_draft` replaces the whole outcome.
    outcome.bytes = written_;
    return outcome;
}

// A whole body: the draft (empty for an empty body) is closed and its digest
// taken.
DownloadOutcome DraftWriter::close_draft() {
    DownloadOutcome outcome;
    if (!fd_) {
        auto opened = open_draft(draft_, kept_);
        if (!opened) {
            outcome.error = fmt::format("create spool file: {}", opened.error());
            return outcome;
        }
        fd_ = std::move(*opened);
    }
    // A write error may show only on closing, so the digest is given out after a good close.
    if (auto closed = fd_.close(); !closed) {
        outcome.error = fmt::format("flush spool file: {}", closed.error());
        return outcome;
    }
    outcome.sha256_hex = digest_.finish_hex();
    outcome.status = DownloadOutcome::Status::Done;
    return outcome;
}

void DraftWriter::finish_now(std::string error) {
    DownloadOutcome outcome;
    outcome.error = std::move(error);
    if (aborted_.load()) outcome.status = DownloadOutcome::Status::Aborted;
    complete(std::move(outcome));
}

void DraftWriter::complete(DownloadOutcome outcome) {
    // Both `finish_now` and a queued end can get here; the first wins and the other's outcome is
    // dropped.
    if (completed_.exchange(true)) return;
    // Closed before `done` runs, so its receiver may rename the draft or open it again.
    fd_ = SpoolFd();
    // Released before the call: the hooks may hold the transfer, which holds us.
    Hooks hooks = std::move(hooks_);
    hooks_ = Hooks{};
    hooks.done(std::move(outcome));
}

}  // namespace quarn
