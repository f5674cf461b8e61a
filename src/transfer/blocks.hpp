#pragma once
// Transfer blocks for downloads and streams: 256 KiB each, mapped on their
// own so that the memory of a freed block goes back to the system (glibc's
// heap would keep it resident), with a few free blocks kept for reuse so
// that steady traffic maps nothing. One cache per io_context, as an Asio
// service, shared by every job on it.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <cstddef>
#include <expected>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn {

namespace asio = boost::asio;

class BlockCache : public asio::execution_context::service {
  public:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    /// Free blocks kept per worker thread of the machine.
    static constexpr std::size_t kKeptPerThread = 4;

    using key_type = BlockCache;
    static asio::execution_context::id id;

    /// One block; goes back to its cache when destroyed.
    class Block {
      public:
        Block() = default;
        Block(Block&& other) noexcept
            : cache_(std::exchange(other.cache_, nullptr)),
              data_(std::exchange(other.data_, nullptr)) {}
        Block& operator=(Block&& other) noexcept {
            if (this != &other) {
                release();
                cache_ = std::exchange(other.cache_, nullptr);
                data_ = std::exchange(other.data_, nullptr);
            }
            return *this;
        }
        ~Block() { release(); }
        char* data() const noexcept { return data_; }
        static constexpr std::size_t size() noexcept { return kBlockSize; }
        explicit operator bool() const noexcept { return data_ != nullptr; }

      private:
        friend class BlockCache;
        Block(BlockCache* cache, char* data) noexcept : cache_(cache), data_(data) {}
        void release() noexcept;
        BlockCache* cache_ = nullptr;
        char* data_ = nullptr;
    };

    explicit BlockCache(asio::execution_context& context);
    BlockCache(asio::execution_context& context, std::size_t keep);
    ~BlockCache() override;

    /// A block, or the system's refusal to map one.
    std::expected<Block, std::error_code> take();

    std::size_t kept() const;
    std::size_t mapped() const;

  private:
    void shutdown() override {}
    void give_back(char* data) noexcept;

    const std::size_t keep_;
    mutable std::mutex mutex_;
    std::vector<char*> free_;
    std::size_t mapped_ = 0;
};

/// The cache of the io_context behind `executor`.
template <class Executor>
BlockCache& block_cache(const Executor& executor) {
    return asio::use_service<BlockCache>(asio::query(executor, asio::execution::context));
}

}  // namespace quarn
