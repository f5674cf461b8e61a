/*
 * Lends out fixed-size blocks and gets each back when the handle that carries it lets go. take()
 * reuses a kept block before it maps a new one, and give_back() unmaps what exceeds `keep_`. One
 * mutex guards the free list and the count, and is not held across a system call.
 */
#include "transfer/blocks.hpp"

#include <sys/mman.h>

#include <cerrno>

#include "runtime/cores.hpp"

namespace quarn {

asio::execution_context::id BlockCache::id;

namespace {

std::size_t default_keep() {
    return BlockCache::kKeptPerThread * usable_cores();
}

}  // namespace

BlockCache::BlockCache(asio::execution_context& context) : BlockCache(context, default_keep()) {}

BlockCache::BlockCache(asio::execution_context& context, std::size_t keep)
    : asio::execution_context::service(context), keep_(keep) {
    // Room for every block that may be kept, so push_back in the noexcept give_back() has no need
    // to allocate.
    free_.reserve(keep_);
}

BlockCache::~BlockCache() {
    for (char* data : free_) ::munmap(data, kBlockSize);
}

std::expected<BlockCache::Block, std::error_code> BlockCache::take() {
    {
        const std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            char* data = free_.back();
            free_.pop_back();
            return Block(this, data);
        }
    }
    void* mapped =
        ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    const std::lock_guard lock(mutex_);
    // Counts the blocks lent out and the kept ones alike, so reuse leaves it unchanged.
    ++mapped_;
    return Block(this, static_cast<char*>(mapped));
}

void BlockCache::give_back(char* data) noexcept {
    {
        const std::lock_guard lock(mutex_);
        if (free_.size() < keep_) {
            free_.push_back(data);
            return;
        }
        --mapped_;
    }
    ::munmap(data, kBlockSize);
}

std::size_t BlockCache::kept() const {
    const std::lock_guard lock(mutex_);
    return free_.size();
}

std::size_t BlockCache::mapped() const {
    const std::lock_guard lock(mutex_);
    return mapped_;
}

void BlockCache::Block::release() noexcept {
    // Clearing the pointer first makes a second release, or that of a moved-from block, do
    // nothing.
    if (data_ != nullptr) cache_->give_back(std::exchange(data_, nullptr));
}

}  // namespace quarn
