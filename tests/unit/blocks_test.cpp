// Transfer blocks: mapped on their own, a bounded number kept for reuse.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "transfer/blocks.hpp"

namespace quarn {
namespace {

TEST(BlockCache, KeepsAtMostItsBoundAndUnmapsTheRest) {
    boost::asio::io_context io;
    auto& cache = asio::make_service<BlockCache>(io, 3);
    std::vector<BlockCache::Block> taken;
    for (int i = 0; i < 5; ++i) {
        auto block = cache.take();
        ASSERT_TRUE(block);
        block->data()[BlockCache::kBlockSize - 1] = 'x';  // writable to its end
        taken.push_back(std::move(*block));
    }
    EXPECT_EQ(cache.mapped(), 5u);
    EXPECT_EQ(cache.kept(), 0u);
    taken.clear();  // five come back: three are kept, two go to the system
    EXPECT_EQ(cache.kept(), 3u);
    EXPECT_EQ(cache.mapped(), 3u);

    // Kept blocks are handed out again before anything new is mapped.
    auto again = cache.take();
    ASSERT_TRUE(again);
    EXPECT_EQ(cache.kept(), 2u);
    EXPECT_EQ(cache.mapped(), 3u);
}

TEST(BlockCache, AMovedBlockGoesBackOnce) {
    boost::asio::io_context io;
    auto& cache = asio::make_service<BlockCache>(io, 4);
    auto first = cache.take();
    ASSERT_TRUE(first);
    BlockCache::Block moved = std::move(*first);
    EXPECT_FALSE(*first);
    BlockCache::Block assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned);
    assigned = BlockCache::Block();
    EXPECT_EQ(cache.kept(), 1u);
}

}  // namespace
}  // namespace quarn
