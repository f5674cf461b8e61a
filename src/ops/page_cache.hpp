#pragma once
// A page that costs work in proportion to the jobs (GET /jobs with
// thousands of them), built at most once per interval however many clients
// poll it: a request within the interval gets the page last built (shared,
// not copied), and while one request builds it the others get the last one.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quarn {

namespace asio = boost::asio;

class PageCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Build = std::function<asio::awaitable<std::string>()>;
    using Page = std::shared_ptr<const std::string>;

    PageCache(Build build, Clock::duration interval)
        : build_(std::move(build)), interval_(interval) {}

    /// The page, at most `interval` old (older only while a build that
    /// another request started is under way). Safe from any strand.
    asio::awaitable<Page> get();

  private:
    Build build_;
    const Clock::duration interval_;
    std::mutex mutex_;
    Page page_;
    Clock::time_point built_{};
    bool building_ = false;
};

}  // namespace quarn
