#pragma once
// A page that costs work in proportion to the jobs (GET /jobs with
// thousands of them), built at most once per interval however many clients
// poll it: a request within the interval gets a copy of the page last
// built, and while one request builds it the others get the last one.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quarn {

namespace asio = boost::asio;

class PageCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Build = std::function<asio::awaitable<std::string>()>;

    PageCache(Build build, Clock::duration interval)
        : build_(std::move(build)), interval_(interval) {}

    /// The page, at most `interval` old (older only while a build that
    /// another request started is under way). Safe from any strand.
    asio::awaitable<std::string> get();

  private:
    Build build_;
    const Clock::duration interval_;
    std::mutex mutex_;
    std::optional<std::string> page_;
    Clock::time_point built_{};
    bool building_ = false;
};

}  // namespace quarn
