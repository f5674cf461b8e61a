/*
 * Turns the blocks of one download into a draft and a SHA-256 digest, then reports one outcome.
 * start_body settles whether earlier bytes are kept, write queues blocks, and finish queues an end
 * marker behind them. Disk threads drain each lane in order, one task at a time, so the descriptor
 * and byte count need no lock. After a failure or abort, blocks still pass through the lanes
 * unprocessed, so their buffers are released and the marker still arrives.
 */
#include "transfer/draft_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarn {

// With AsHandedOver the hash lane is left out: write() hashes on the caller's thread and the disk
// threads only write.
DraftWriter::DraftWriter(std::filesystem::path draft, BlockingPool& disk, Hooks hooks,
                         std::optional<ResumePoint> from, Hashing hashing)
    : draft_(std::move(draft)),
      disk_(disk),
      hooks_(std::move(hooks)),
      first_lane_(hashing == Hashing::AsHandedOver ? kWriteLane : kHashLane) {
    if (from) {
        digest_ = std::move(from->digest);
        validator_ = std::move(from->validator);
        // Counting goes on from the kept bytes: with an offset of 1000, a first block of 500
        // reports progress of 1500.
        kept_ = written_ = from->offset;
    }
    if (!digest_.ok()) fail("failed to initialise the HTTP client");
}

DraftWriter::~DraftWriter() = default;

// Must come before the first write: it changes the digest and counts without a lock, and the first
// block opens the draft with kept_. Digest and counts restart together, so they keep describing
// the same bytes.
void DraftWriter::start_body(bool continues, std::string validator) {
    validator_ = std::move(validator);
    if (continues || kept_ == 0) return;
    digest_ = Sha256();
    kept_ = written_ = 0;
    if (!digest_.ok()) fail("failed to initialise the HTTP client");
    if (hooks_.progress) hooks_.progress(0);
}

// Blocks must be handed over one at a time and in body order, since digest and draft take them as
// they come.
void DraftWriter::write(BlockCache::Block block, std::size_t size) {
    if (first_lane_ == kWriteLane && !aborted_.load() && !failed_.load()) {
        digest_.update(block.data(), size);
    }
    auto filled = std::make_shared<Filled>();
    filled->block = std::move(block);
    filled->size = size;
    filled->lanes_left = kLanes - first_lane_;
    hand_over(std::move(filled));
}

void DraftWriter::finish(std::string transfer_error, bool transient) {
    hand_over(std::make_shared<const End>(End{std::move(transfer_error), transient}));
}

// The first error stays. This only records it: the outcome still waits for the end marker, so
// finish() is needed after a failure too.
void DraftWriter::fail(std::string error) {
    {
        const std::lock_guard lock(mutex_);
        if (error_.empty()) error_ = std::move(error);
    }
    failed_.store(true);
}

void DraftWriter::hand_over(Item item) {
    std::array<bool, kLanes> start{};
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = first_lane_; i < kLanes; ++i) {
            lanes_[i].queue.push_back(item);
            // True only if the lane was idle. A second task on a busy lane could let two threads
            // process blocks out of order.
            start[i] = !std::exchange(lanes_[i].draining, true);
        }
    }
    for (std::size_t i = first_lane_; i < kLanes; ++i) {
        if (!start[i]) continue;
        auto task = [self = shared_from_this(), lane = static_cast<LaneId>(i)] {
            self->drain(lane);
        };
        if (const std::error_code error = disk_.post(task)) {
            // The pool refuses only while it runs no thread at all, so no
            // lane's task is running or queued now.
            refused(error);
            return;
        }
    }
}

void DraftWriter::refused(std::error_code error) {
    failed_.store(true);
    std::array<std::deque<Item>, kLanes> dropped;
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kLanes; ++i) {
            dropped[i].swap(lanes_[i].queue);
            lanes_[i].draining = false;
        }
    }
    // Outside the lock, because done_with calls a hook. Each dropped copy still counts down, so a
    // block shared by two lanes is reported once.
    for (auto& queue : dropped) {
        for (auto& left : queue) {
            if (auto* filled = std::get_if<std::shared_ptr<Filled>>(&left)) done_with(**filled);
        }
    }
    finish_now(fmt::format("start download thread: {}", error.message()));
}

void DraftWriter::drain(LaneId lane) {
    while (true) {
        Item item;
        {
            const std::lock_guard lock(mutex_);
            auto& queue = lanes_[lane].queue;
            if (queue.empty()) {
                // Cleared under the same lock as the empty check; otherwise an item queued in
                // between would find the flag set and get no task.
                lanes_[lane].draining = false;
                return;
            }
            item = std::move(queue.front());
            queue.pop_front();
        }
        if (auto* filled = std::get_if<std::shared_ptr<Filled>>(&item)) {
            if (lane == kHashLane) {
                hash_block(**filled);
            } else {
                write_block(**filled);
            }
            done_with(**filled);
        } else {
            reached_end(*std::get<std::shared_ptr<const End>>(item));
        }
    }
}

void DraftWriter::hash_block(const Filled& filled) {
    if (aborted_.load() || failed_.load()) return;
    digest_.update(filled.block.data(), filled.size);
}

void DraftWriter::done_with(Filled& filled) {
    // fetch_sub returns the old count, so 1 means this lane was the block's last user.
    if (filled.lanes_left.fetch_sub(1) != 1) return;
    filled.block = BlockCache::Block();
    if (hooks_.block_done) hooks_.block_done();
}

void DraftWriter::reached_end(const End& end) {
    {
        const std::lock_guard lock(mutex_);
        if (++lanes_at_end_ < kLanes - first_lane_) return;
    }
    complete(outcome_of(end));
}

void DraftWriter::write_block(const Filled& filled) {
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
        // A short write goes round again with the remainder, but zero counts as an error, or the
        // loop might never end.
        if (n <= 0) {
            fail(fmt::format("write spool file: {}", n < 0 ? std::generic_category().message(errno)
                                                           : "failed to write whole buffer"));
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written_ += filled.size;
    if (hooks_.counted) hooks_.counted->add(filled.size);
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
    // An abort outranks the writer's own error, which outranks the transfer's. An own error gives
    // no resume point, since blocks may have been skipped or half written.
    if (aborted_.load()) {
        outcome.status = DownloadOutcome::Status::Aborted;
    } else if (!ours.empty()) {
        outcome.error = std::move(ours);
    } else if (!end.transfer_error.empty()) {
        outcome.error = end.transfer_error;
        outcome.transient = end.transient;
        // No block was skipped on this path, so written_ and the digest cover the same bytes.
        if (end.transient) outcome.resume = ResumePoint{written_, std::move(digest_), validator_};
    } else {
        outcome = close_draft();
    }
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
    // Closed before the status becomes Done, as a write error may surface only at close.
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
    // After a refused thread, finish() can still queue an end marker that leads here again; that
    // second outcome is dropped.
    if (completed_.exchange(true)) return;
    fd_ = SpoolFd();
    // Released before the call: the hooks may hold the transfer, which holds us.
    Hooks hooks = std::move(hooks_);
    hooks_ = Hooks{};
    hooks.done(std::move(outcome));
}

}  // namespace quarn
