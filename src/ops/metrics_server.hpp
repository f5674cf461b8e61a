#pragma once
// The metrics and health listener: GET /metrics (the Prometheus text
// format), GET /healthz and GET /jobs (what the jobs are doing, for a person
// at the host) over plain HTTP/1.1 on the runtime's io_context.
// One request per connection; each is bounded in size (8 KiB of head, no
// body) and in time (2 s for the head, 5 s in all), so a slow or huge
// client costs nothing lasting. Past the connections served at once, a few
// more places are kept for health probes alone, so that a flood of idle
// clients cannot make a healthy service look dead to its supervisor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ops/listen_address.hpp"

namespace quarn {

namespace asio = boost::asio;

/// What one request gets.
struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string_view content_type = "text/plain; charset=utf-8";
    /// A page served to many as it is, instead of `body`: not copied.
    std::shared_ptr<const std::string> page = nullptr;

    const std::string& content() const noexcept { return page ? *page : body; }
};

/// The pages a caller builds per request: GET /metrics, the Prometheus text;
/// GET /jobs, the jobs as the status method lists them (JSON).
enum class PageKind { Metrics, Jobs };

/// The answer to a request head when the path needs no page (400, 404, 405,
/// or the health check's 200/503; `health` empty: healthy), else the page.
/// On a place kept for health probes (`health_only`), anything but the
/// health check gets 503.
std::variant<HttpAnswer, PageKind> route_request(std::string_view head, const std::string& health,
                                                 bool health_only = false);

/// The response's head, "Connection: close" included.
std::string render_head(const HttpAnswer& answer);
/// The whole response.
std::string render_answer(const HttpAnswer& answer);

class MetricsServer {
  public:
    using Page = std::function<asio::awaitable<std::shared_ptr<const std::string>>()>;
    using Health = std::function<std::string()>;  // empty: healthy, else why not
    struct Pages {
        Page metrics;
        Page jobs;
    };

    /// Binds and listens now (the error's text when that fails), then serves
    /// on strands of `executor` until `stop`.
    static std::expected<MetricsServer, std::string> start(const asio::any_io_executor& executor,
                                                           const ListenAddress& at, Pages pages,
                                                           Health health);

    /// Closes the listener; requests in flight end by their deadline.
    void stop() const;

    struct State;

  private:
    explicit MetricsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quarn
