#include "ops/page_cache.hpp"

namespace quarn {

asio::awaitable<PageCache::Page> PageCache::get() {
    {
        const std::lock_guard lock(mutex_);
        const bool fresh = page_ && Clock::now() - built_ < interval_;
        // The first page has no copy to serve meanwhile: those requests
        // build one each, which happens once.
        if (fresh || (building_ && page_)) co_return page_;
        building_ = true;
    }
    Page page;
    try {
        std::string built = co_await build_();
        page = std::make_shared<const std::string>(std::move(built));
    } catch (...) {
        const std::lock_guard lock(mutex_);
        building_ = false;
        throw;
    }
    const std::lock_guard lock(mutex_);
    page_ = page;
    built_ = Clock::now();
    building_ = false;
    co_return page;
}

}  // namespace quarn
